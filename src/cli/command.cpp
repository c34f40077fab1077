/*
 * Turns the process arguments into a CompileCommand, or prints help, version or a usage error and
 * returns no command with a status of 0 or 2. parse_command_line builds the CLI11 parser, rewrites
 * `--NAME=VALUE` words, runs the parser, and maps its exceptions to output. Option callbacks write
 * straight into the command and reject bad values through reject_value. HelpFormatter and the
 * usage errors share usage_of and styled, with colour decided separately for stdout and stderr;
 * the formatter is one shared object, so its colour must be switched before help goes to stderr.
 */
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cli/cli.h"
#include "common/str_cat.h"

namespace tulo::cli {

namespace {

constexpr std::string_view kVersion = "0.1.0";

// Terminal styles of the help and error texts.
enum class Style { Header, Literal, Placeholder, Error, Valid, Invalid };

// Returns the text unchanged without colour, so callers need not branch. The view `code` points at
// string literals; a new Style without a case here would leave it empty, giving unstyled text
// followed by a reset.
std::string styled(bool colour, Style style, std::string_view text) {
  if (!colour) return std::string(text);
  std::string_view code;
  switch (style) {
    case Style::Header: code = "\x1b[1m\x1b[32m"; break;
    case Style::Literal: code = "\x1b[1m\x1b[36m"; break;
    case Style::Placeholder: code = "\x1b[36m"; break;
    case Style::Error: code = "\x1b[1m\x1b[31m"; break;
    case Style::Valid: code = "\x1b[32m"; break;
    case Style::Invalid: code = "\x1b[33m"; break;
  }
  return str_cat(code, text, "\x1b[0m");
}

// One row of a help listing: plain text for measuring, styled text for printing.
struct Row {
  // Must spell the same characters as `shown` without the escape sequences, or the help column
  // shifts.
  std::string plain;
  std::string shown;
  std::string help;
};

// Aligns the help texts two spaces past the widest plain text. Measuring `shown` would count
// invisible escape bytes. With a widest row of 37 (`    --python-version <PYTHON_VERSION>`), the
// 11 characters of `-q, --quiet` are followed by 37 - 11 + 2 = 28 spaces. A row without help gets
// no trailing spaces.
std::string render_rows(const std::vector<Row>& rows) {
  size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.plain.size());
  std::string out;
  for (const Row& row : rows) {
    out.append("  ").append(row.shown);
    if (!row.help.empty()) out.append(width - row.plain.size() + 2, ' ').append(row.help);
    out.push_back('\n');
  }
  return out;
}

std::string value_name(const CLI::Option* option) { return option->get_type_name(); }

// The usage line of a command, without the "Usage: " label.
std::string usage_of(const CLI::App* app, bool colour) {
  // Built from the innermost command outwards, so `compile` under `tulo` becomes `tulo compile`.
  std::string path = app->get_name();
  for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = str_cat(parent->get_name(), " ", path);
  }
  std::string out = styled(colour, Style::Literal, path);
  // The empty filter asks CLI11 for every declared subcommand; the call without an argument would
  // give only those parsed, and the usage would then depend on the input.
  if (!app->get_subcommands({}).empty()) return str_cat(out, " ", styled(colour, Style::Placeholder, "<COMMAND>"));
  bool has_options = false;
  for (const CLI::Option* option : app->get_options()) {
    // The help flag alone does not earn an `[OPTIONS]`: `compile` shows `tulo compile [OPTIONS]
    // [PATHS]...`, while `help` shows `tulo help [COMMAND]...`.
    if (option->nonpositional() && option != app->get_help_ptr()) has_options = true;
  }
  if (has_options) out.append(" [OPTIONS]");
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_positional()) out.append(str_cat(" [", styled(colour, Style::Placeholder, option->get_name()), "]..."));
  }
  return out;
}

class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(bool colour) : colour_(colour) {}
  // Needed because the same formatter prints help to stdout and, after a bare `tulo`, to stderr;
  // only one of the two may be a terminal. make_help reads the flag at each call, so a switch
  // affects the next text printed.
  void set_colour(bool colour) { colour_ = colour; }

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out;
    if (!app->get_description().empty()) out.append(app->get_description()).append("\n\n");
    out.append(header("Usage:")).append(" ").append(usage_of(app, colour_)).append("\n");

    std::vector<Row> commands;
    for (const CLI::App* sub : app->get_subcommands({})) {
      commands.push_back({sub->get_name(), styled(colour_, Style::Literal, sub->get_name()), sub->get_description()});
    }
    if (!commands.empty()) out.append("\n").append(header("Commands:")).append("\n").append(render_rows(commands));

    std::vector<Row> arguments;
    std::vector<Row> options;
    for (const CLI::Option* option : app->get_options()) {
      std::string help = option->get_description();
      // Only defaults registered with default_str show up here. A default written into the
      // description, as for `--jobs`, is already part of `help`.
      if (!option->get_default_str().empty()) help.append(str_cat(" [default: ", option->get_default_str(), "]"));
      if (option->get_positional()) {
        std::string plain = str_cat("[", option->get_name(), "]...");
        arguments.push_back({plain, str_cat("[", styled(colour_, Style::Placeholder, option->get_name()), "]..."), help});
        continue;
      }
      // Both strings grow in step below, one measured and one printed; a change to one branch has
      // to be made to both.
      std::string plain, shown;
      const auto& shorts = option->get_snames();
      const auto& longs = option->get_lnames();
      if (!shorts.empty()) {
        plain = str_cat("-", shorts.front(), longs.empty() ? "" : ", ");
        shown = str_cat(styled(colour_, Style::Literal, str_cat("-", shorts.front())), longs.empty() ? "" : ", ");
      } else {
        // Four spaces stand in for a short name such as `-q, `, so that long names start in the
        // same column.
        plain = "    ";
        shown = "    ";
      }
      if (!longs.empty()) {
        plain.append(str_cat("--", longs.front()));
        shown.append(styled(colour_, Style::Literal, str_cat("--", longs.front())));
      }
      if (!value_name(option).empty()) {
        plain.append(str_cat(" <", value_name(option), ">"));
        shown.append(str_cat(" ", styled(colour_, Style::Placeholder, str_cat("<", value_name(option), ">"))));
      }
      options.push_back({plain, shown, help});
    }
    if (!arguments.empty()) out.append("\n").append(header("Arguments:")).append("\n").append(render_rows(arguments));
    if (!options.empty()) out.append("\n").append(header("Options:")).append("\n").append(render_rows(options));
    if (!app->get_footer().empty()) out.append("\n").append(app->get_footer()).append("\n");
    return out;
  }

 private:
  std::string header(std::string_view text) const { return styled(colour_, Style::Header, text); }
  bool colour_;
};

// A rejected option value, reported the way every usage error is; the message, whose value is
// escaped as failure reasons are (a control character in it would reach the terminal), is kept
// in `message` too, since the parser's own messages are escaped as they are printed.
[[noreturn]] void reject_value(bool colour, std::string_view option, std::string_view placeholder,
                               std::string_view value, std::string_view reason, std::string& message) {
  message = str_cat("invalid value '", styled(colour, Style::Invalid, shown_text(value)), "' for '",
                    styled(colour, Style::Literal, str_cat(option, " <", placeholder, ">")), "': ", shown_text(reason));
  throw CLI::ValidationError(message);
}

// An empty result list becomes an empty string, which parse_jobs then rejects with its own
// message.
std::string single_value(const CLI::results_t& results) { return results.empty() ? std::string() : results.back(); }

// Writes by length, since a string_view need not end in a NUL, and flushes at once rather than
// leaving the text in the stdio buffer.
void write_all(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// The first rule that applies wins. CLICOLOR_FORCE, unless empty or `0`, beats NO_COLOR and even a
// pipe: `CLICOLOR_FORCE=1 NO_COLOR=1` gives colour. Next a non-empty NO_COLOR or `CLICOLOR=0`
// turns it off, then a missing, empty or `dumb` TERM. Only after these does it matter whether `fd`
// is a terminal.
bool use_colour(int fd) {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  if (auto force = env("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") return true;
  if (auto no_colour = env("NO_COLOR"); no_colour && !no_colour->empty()) return false;
  if (auto clicolor = env("CLICOLOR"); clicolor && *clicolor == "0") return false;
  auto term = env("TERM");
  if (!term || term->empty() || *term == "dumb") return false;
  return ::isatty(fd) == 1;
}

// Accepts decimal digits with one optional leading `+`, so `+8` is 8, while `-1`, ` 8` and a lone
// `+` are invalid digits. Zero is refused at the end, after the whole text has been checked, so
// `0x` reports the bad digit instead.
Result<size_t, std::string> parse_jobs(std::string_view text) {
  if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return Err(std::string("invalid digit found in string"));
  size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
    size_t digit = static_cast<size_t>(c - '0');
    // Tests before multiplying, since size_t would wrap silently. With a 64-bit size_t,
    // 1844674407370955161 followed by 5 gives exactly the maximum and passes; followed by 6 the
    // limit drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) {
      return Err(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  if (value == 0) return Err(std::string("number would be zero for non-zero type"));
  return value;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  bool colour_out = use_colour(STDOUT_FILENO);
  bool colour_err = use_colour(STDERR_FILENO);
  auto formatter = std::make_shared<HelpFormatter>(colour_out);

  CLI::App app("Compile Python source to CPython bytecode.", "tulo");
  // Must precede add_subcommand: CLI11 copies the parent's formatter pointer into a subcommand
  // when it is created.
  app.formatter(formatter);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", str_cat("tulo ", kVersion), "Print version");
  app.require_subcommand(1);

  // The options below hold references to `command` and `rejected`, so both have to stay in place
  // until parsing is over; `command` is moved out only at the final return.
  CompileCommand command;
  std::string rejected;  // the message of a value rejected by the options below
  CLI::App* compile = app.add_subcommand("compile", "Compile Python files to timestamp-invalidated .pyc files");
  compile->set_help_flag("-h,--help", "Print help");
  compile->footer(
      str_cat("Environment:\n  TULO_NUM_THREADS  default for --jobs, a positive integer (otherwise the number of "
              "available CPUs)\n\nNo more workers start than there are files, nor more than ",
              kMaxWorkersPerCpu, " per available CPU."));
  compile->add_option("PATHS", command.paths, "Python files or directories to compile [default: .]")
      ->type_name("PATHS");
  compile
      ->add_option(
          "--python-version",
          [&](const CLI::results_t& results) {
            std::string text = single_value(results);
            std::optional<PythonVersion> version = parse_python_version(text);
            // reject_value does not return, so the dereference below is reached only with a parsed
            // version. The jobs callback relies on the same thing.
            if (!version) {
              reject_value(colour_err, "--python-version", "PYTHON_VERSION", text,
                           ParsePythonVersionError{text}.message(), rejected);
            }
            command.python_version = *version;
            return true;
          },
          "Python language and bytecode version to target (3.12, 3.13, 3.14, or 3.15)")
      ->type_name("PYTHON_VERSION")
      ->type_size(1)
      ->expected(1)
      ->default_str("3.14");
  compile
      ->add_option(
          "-j,--jobs",
          [&](const CLI::results_t& results) {
            std::string text = single_value(results);
            Result<size_t, std::string> jobs = parse_jobs(text);
            if (!jobs) reject_value(colour_err, "--jobs", "JOBS", text, jobs.error(), rejected);
            command.jobs = jobs.value();
            return true;
          },
          "Maximum number of files to compile in parallel [default: available CPUs]")
      ->type_name("JOBS")
      ->type_size(1)
      ->expected(1);
  compile->add_flag("--check", command.check, "Compile the sources without writing .pyc files");
  compile->add_flag("-q,--quiet", command.quiet, "Suppress the success summary");

  std::vector<std::string> help_topics;
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // Removes the help flag the subcommand inherited from `app`.
  help->set_help_flag();
  help->add_option("COMMAND", help_topics, "Print help for the subcommand(s)")->type_name("COMMAND");

  auto usage_error = [&](std::string_view message, const CLI::App* context = nullptr) {
    formatter->set_colour(colour_err);
    // Before app.parse has run neither subcommand counts as parsed, so the choice falls to the
    // top-level usage; a caller that knows better passes `context`.
    if (context == nullptr) context = compile->parsed() ? compile : help->parsed() ? help : &app;
    write_all(stderr, str_cat(styled(colour_err, Style::Error, "error:"), " ", message, "\n\n",
                              styled(colour_err, Style::Header, "Usage:"), " ", usage_of(context, colour_err),
                              "\n\nFor more information, try '", styled(colour_err, Style::Literal, "--help"),
                              "'.\n"));
    return ParsedCommandLine{std::nullopt, 2};
  };

  // Also guarantees that args[1] exists for the code below, even if `args` is empty.
  if (args.size() <= 1) {
    // Nothing to do: show what there is to do, as a usage error.
    formatter->set_colour(colour_err);
    write_all(stderr, app.help());
    return {std::nullopt, 2};
  }

  // An unknown first word is a mistyped command, not a path.
  if (const std::string& first = args[1]; !first.empty() && first.front() != '-' && first != "compile" && first != "help") {
    return usage_error(
        str_cat("unrecognized subcommand '", styled(colour_err, Style::Invalid, shown_text(first)), "'"));
  }

  // `--NAME=VALUE` is split here rather than by the parser, which takes an empty VALUE for a
  // missing one and the next argument in its place. A flag written with a value is a usage error:
  // `--check=false` must not read as "present". After the command, `--` ends the options wherever
  // it stands: every later word is a path, taken after the paths before it (the parser would
  // refuse them once a path stood before `--`).
  const bool compiling = args[1] == "compile";
  // The options a `--NAME=VALUE` word is looked up in: those of `compile`, or the top-level ones
  // for any other first word.
  const CLI::App* scope = compiling ? compile : &app;
  std::vector<std::string> words;
  std::vector<std::string> paths_after_options;
  words.reserve(args.size() + 1);
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // For `tulo compile --jobs=4 a.py -- -x.py`, `words` ends as `tulo compile --jobs 4 a.py` and
    // `-x.py` is set aside, never seen by the parser.
    if (compiling && i > 1 && arg == "--") {
      paths_after_options.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    const size_t equals = arg.find('=');
    if (options_end || i == 0 || !arg.starts_with("--") || equals == std::string::npos) {
      // Without `compile`, `--` is passed on to the parser, and the words after it are copied
      // without splitting.
      options_end = options_end || (i > 0 && arg == "--");
      words.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(0, equals);
    const std::string_view value = std::string_view(arg).substr(equals + 1);
    const CLI::Option* option = scope->get_option_no_throw(name);
    // An unknown name stays whole, leaving the parser to report it as the user wrote it.
    if (option == nullptr) {
      words.push_back(arg);
    } else if (option->get_expected_max() == 0) {
      return usage_error(str_cat("unexpected value '", styled(colour_err, Style::Invalid, shown_text(value)),
                                 "' for '", styled(colour_err, Style::Literal, name),
                                 "' found; no more were expected"),
                         scope);
    } else {
      // The split is at the first `=`, so a value may contain more of them. `--jobs=` yields
      // `--jobs` and an empty word, which reaches parse_jobs as an empty text.
      words.push_back(name);
      words.emplace_back(value);
    }
  }
  // Holds pointers into the strings of `words`, so it is filled only once that vector has stopped
  // growing.
  std::vector<const char*> argv;
  for (const std::string& arg : words) argv.push_back(arg.c_str());
  // The help and version exceptions derive from ParseError too, so their handlers must stay ahead
  // of the general one, or `--help` would end as a usage error.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // CLI11 forwards this call to the parsed subcommand, so `tulo compile --help` prints the help
    // of `compile`.
    write_all(stdout, app.help());
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    write_all(stdout, app.help());
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& version) {
    write_all(stdout, str_cat(version.what(), "\n"));
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& error) {
    // `rejected` is used as it is because it already holds colour sequences, which a second
    // escaping would turn into visible text.
    return usage_error(rejected.empty() ? shown_text(error.what()) : rejected);
  }

  if (help->parsed()) {
    const CLI::App* topic = &app;
    for (const std::string& name : help_topics) {
      // Checked first because get_subcommand throws for an unknown name, and this is outside the
      // try block. With several names the last decides the topic; with none it is the top level.
      if (name != "compile" && name != "help") {
        return usage_error(
            str_cat("unrecognized subcommand '", styled(colour_err, Style::Invalid, shown_text(name)), "'"));
      }
      topic = app.get_subcommand(name);
    }
    // Calls the formatter directly: app.help() would forward to the parsed subcommand, here `help`
    // itself, rather than to `topic`.
    write_all(stdout, formatter->make_help(topic, "", CLI::AppFormatMode::Normal));
    return {std::nullopt, 0};
  }
  command.paths.insert(command.paths.end(), paths_after_options.begin(), paths_after_options.end());
  return {std::move(command), 0};
}

}  // namespace tulo::cli

/*
 * Loads fixture files whole and cuts the text into table rows or keyword records. The read_
 * functions for rows and records only fetch the bytes and the path, then pass both to the parse_
 * functions, which work on text in memory and use the file name just for messages. Both parsers
 * step through the data with line_at and count lines as they go, skipped ones included, so that
 * the numbers in rows, records and errors match the file.
 */
#include "fixture_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/str_cat.h"

namespace tulo::testing {

namespace {

[[noreturn]] void fail(std::string_view file, size_t line, std::string_view message) {
  throw FixtureError(str_cat(file, ":", line, ": ", message));
}

// An empty prefix would match every line, so it is tested first and means that the format has no
// comments. The prefix must stand in the first column; an indented one is data.
bool is_comment(std::string_view line, std::string_view comment) {
  return !comment.empty() && line.substr(0, comment.size()) == comment;
}

// The line that starts at `pos` (without its newline), and the position after it.
std::string_view line_at(std::string_view data, size_t pos, size_t& next) {
  size_t end = data.find('\n', pos);
  if (end == std::string_view::npos) end = data.size();
  // Without a final newline this is one past the end of the data, so callers must loop on `pos <
  // data.size()`. For "a\nb" the positions are 0, 2 and then 4, which ends the loop at size 3. A
  // final newline adds no empty last line.
  next = end + 1;
  return data.substr(pos, end - pos);
}

}  // namespace

std::filesystem::path data_path(std::string_view relative) {
  return std::filesystem::path(TULO_TEST_DATA) / std::filesystem::path(relative);
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are, which the byte lengths of text sections depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FixtureError(str_cat(path.string(), ": cannot open"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool data_file_exists(std::string_view relative) { return std::filesystem::exists(data_path(relative)); }

std::string read_data_file(std::string_view relative) { return read_file(data_path(relative)); }

std::vector<std::string> data_files(std::string_view directory, std::string_view suffix) {
  std::vector<std::string> names;
  const std::filesystem::path dir = data_path(directory);
  // A missing directory is an error, while one without a matching name gives an empty list.
  if (!std::filesystem::is_directory(dir)) throw FixtureError(str_cat(dir.string(), ": no such directory"));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // The size test comes first because the subtraction would wrap around for a name shorter than
    // the suffix.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(std::move(name));
    }
  }
  // directory_iterator gives entries in no specified order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs of spaces never give empty fields, but any other separator keeps them: "a\t\tb" split at
// tabs is "a", "" and "b". An empty line has no fields when split at spaces and one empty field
// otherwise.
std::vector<std::string> split_fields(std::string_view line, char separator) {
  std::vector<std::string> out;
  if (separator == ' ') {
    size_t pos = 0;
    while (pos < line.size()) {
      size_t start = line.find_first_not_of(' ', pos);
      if (start == std::string_view::npos) break;
      size_t end = std::min(line.find(' ', start), line.size());
      out.emplace_back(line.substr(start, end - start));
      pos = end;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = line.find(separator, start);
    out.emplace_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<FixtureRow> read_rows(std::string_view relative, const RowFormat& format) {
  return parse_rows(read_data_file(relative), data_path(relative).string(), format);
}

std::vector<FixtureRow> parse_rows(std::string_view data, std::string_view file, const RowFormat& format) {
  std::vector<FixtureRow> rows;
  size_t number = 0;
  for (size_t pos = 0, next = 0; pos < data.size(); pos = next) {
    std::string_view line = line_at(data, pos, next);
    ++number;
    if ((format.skip_blank && line.empty()) || is_comment(line, format.comment)) continue;
    FixtureRow row{number, std::string(line), {}};
    switch (format.split) {
      case RowFormat::Split::None: break;
      case RowFormat::Split::Tabs: row.fields = split_fields(line, '\t'); break;
      case RowFormat::Split::Spaces: row.fields = split_fields(line, ' '); break;
    }
    // With Split::None a row has no fields, so a nonzero count in the format would refuse every
    // row.
    if (format.fields != 0 && row.fields.size() != format.fields) {
      fail(file, number, str_cat(row.fields.size(), " fields, expected ", format.fields, ": ", line));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string FixtureRecord::where() const { return str_cat(file, ":", line); }

std::string FixtureRecord::where(const FixtureEntry& entry) const { return str_cat(file, ":", entry.line); }

const FixtureEntry* FixtureRecord::find(std::string_view key) const {
  for (const FixtureEntry& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

const std::string& FixtureRecord::text_of(std::string_view key) const {
  const FixtureEntry* entry = find(key);
  // Only a missing key throws; an entry that is not a text section gives its empty text.
  if (entry == nullptr) throw FixtureError(str_cat(where(), ": record ", name, " has no ", key));
  return entry->text;
}

std::vector<std::string> FixtureRecord::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const FixtureEntry& entry : entries) {
    if (entry.key == key) out.push_back(entry.rest);
  }
  return out;
}

std::vector<FixtureRecord> parse_records(std::string_view data, std::string_view file, const RecordFormat& format) {
  std::vector<FixtureRecord> records;
  size_t number = 1;  // of the line at `pos`
  size_t pos = 0;
  while (pos < data.size()) {
    size_t next = 0;
    const std::string_view line = line_at(data, pos, next);
    const size_t line_number = number;
    // Moves on before the line is interpreted, so that `pos` is already at the first byte of a
    // text that may follow; errors still use the saved line_number.
    pos = next;
    ++number;
    const size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const bool opens = key == format.record;
    // The record keyword is tested before the comment rule, which is what lets a keyword start
    // with '#'.
    if (!opens && (line.empty() || line[0] == '#')) continue;
    FixtureEntry entry{line_number, std::string(key), space == std::string_view::npos ? "" : std::string(line.substr(space + 1)), "",
                       std::string(line)};
    if (std::find(format.texts.begin(), format.texts.end(), key) != format.texts.end()) {
      // The last word is the text's length; the text and one newline follow.
      const size_t last = entry.rest.rfind(' ');
      // For `source 6` the rest is the single word "6" and ends up empty; for `source a 6` the
      // length is 6 and the rest becomes "a".
      const std::string length_word = last == std::string::npos ? entry.rest : entry.rest.substr(last + 1);
      size_t length = 0;
      size_t used = 0;
      try {
        length = std::stoul(length_word, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // stoul stops at the first character that is no digit, so "6x" gives 6 with one character
      // used out of two and is refused here.
      if (used == 0 || used != length_word.size()) fail(file, line_number, str_cat("no text length: ", line));
      if (pos + length >= data.size() || data[pos + length] != '\n') {
        fail(file, line_number, str_cat("the text of ", length, " bytes is not closed by a newline"));
      }
      entry.text = std::string(data.substr(pos, length));
      entry.rest = last == std::string::npos ? "" : entry.rest.substr(0, last);
      for (size_t i = pos; i <= pos + length; ++i) number += data[i] == '\n';
      pos += length + 1;
    }
    if (opens) {
      records.push_back(FixtureRecord{std::string(file), line_number, std::move(entry.rest), std::move(entry.text), {}});
    } else if (records.empty()) {
      fail(file, line_number, str_cat("`", key, "` before the first `", format.record, "` line"));
    } else {
      records.back().entries.push_back(std::move(entry));
    }
  }
  return records;
}

std::vector<FixtureRecord> read_records(std::string_view relative, const RecordFormat& format) {
  return parse_records(read_data_file(relative), data_path(relative).string(), format);
}

std::string from_hex(std::string_view hex, std::string_view where) {
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw FixtureError(str_cat(where, where.empty() ? "" : ": ", "not hexadecimal: ", hex));
  };
  // Checked before the loop, which reads two digits at a time and would otherwise run past the
  // end.
  if (hex.size() % 2 != 0) throw FixtureError(str_cat(where, where.empty() ? "" : ": ", "odd hex length: ", hex));
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned char so that bytes from 0x80 up give table indexes from 8 to 15 and not
  // negative ones.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace tulo::testing

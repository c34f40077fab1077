// Reading the CPython-generated fixtures under tests/data: whole files, tables of one case per
// line, and files of records. Every reader names the file and line of what it cannot read, so
// that a fixture that is malformed (or stale against its generator) fails the test clearly.
//
// Records: a record opens with a line whose first word is the record's keyword ("snippet",
// "module", ...) and holds the lines up to the next one, each a keyword and the rest of the line.
// A text section keeps a source as it is: its line ends with the text's length in bytes, the
// text follows on the next line byte for byte, and one newline closes it:
//     snippet assign
//     source 6
//     x = 1
//
//     unit 0
//     ...
// Outside texts, blank lines and lines starting with '#' are comments (a record keyword may
// itself start with '#').
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tulo::testing {

// A fixture that cannot be read; the message starts with "FILE:LINE: ".
class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The absolute path of a file or directory under tests/data.
std::filesystem::path data_path(std::string_view relative);

// A file's bytes, unchanged.
std::string read_file(const std::filesystem::path& path);
bool data_file_exists(std::string_view relative);
std::string read_data_file(std::string_view relative);

// The names (with their extension) of a data directory's files that end with `suffix`, sorted.
std::vector<std::string> data_files(std::string_view directory, std::string_view suffix);

// One line of a table, with its number (1-based) in the file.
struct FixtureRow {
  size_t line = 0;
  std::string text;
  std::vector<std::string> fields;  // split as the reader was asked; empty when not split
};

struct RowFormat {
  std::string_view comment = "#";  // lines starting with it are skipped; empty: none are
  bool skip_blank = true;
  // Fields: split at every tab, or at runs of spaces, or not at all.
  enum class Split { None, Tabs, Spaces } split = Split::None;
  size_t fields = 0;  // when nonzero, a row with another count of fields is an error
};

std::vector<FixtureRow> read_rows(std::string_view relative, const RowFormat& format = {});
// The same from text already read; `file` names it in messages.
std::vector<FixtureRow> parse_rows(std::string_view data, std::string_view file, const RowFormat& format = {});

// One line of a record.
struct FixtureEntry {
  size_t line = 0;
  std::string key;
  std::string rest;  // the line after the key and its space (a text section: without its length)
  std::string text;  // a text section's text
  std::string raw;   // the whole line as written
};

struct FixtureRecord {
  std::string file;
  size_t line = 0;      // of the opening line
  std::string name;     // the opening line after the keyword
  std::string text;     // the opening line's text, where the keyword opens a text section
  std::vector<FixtureEntry> entries;

  // "FILE:LINE" of the record (or of one of its entries), for failure messages.
  std::string where() const;
  std::string where(const FixtureEntry& entry) const;
  // The first entry with a key, or null.
  const FixtureEntry* find(std::string_view key) const;
  // The text of a text section that the record must have.
  const std::string& text_of(std::string_view key) const;
  // The rest of every entry with a key, in order.
  std::vector<std::string> values(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
};

struct RecordFormat {
  std::string_view record;                       // the keyword that opens a record
  std::initializer_list<std::string_view> texts;  // keywords of text sections
};

std::vector<FixtureRecord> read_records(std::string_view relative, const RecordFormat& format);
// The same from text already read; `file` names it in messages.
std::vector<FixtureRecord> parse_records(std::string_view data, std::string_view file, const RecordFormat& format);

// Splitting a line at every `separator`, or (separator ' ') at runs of spaces.
std::vector<std::string> split_fields(std::string_view line, char separator);

// "616263" -> "abc"; an odd length or a non-hex digit is an error naming `where`.
std::string from_hex(std::string_view hex, std::string_view where = "");
// "abc" -> "616263".
std::string to_hex(std::string_view bytes);

}  // namespace tulo::testing

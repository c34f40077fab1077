/*
 * Decodes a marshal stream by recursive descent over one cursor. Each object starts with a type
 * byte that selects how the bytes after it are read, and containers and code objects call back
 * into the same entry point for their members. All levels share the cursor and the list of flagged
 * objects, so reads must happen in exactly the stream's order. A malformed stream is reported by
 * an exception thrown at any depth, which the stream-level entry point turns into an error result;
 * the .pyc entry point first splits off the header.
 */
#include "marshal/reader.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "target/mod.h"

namespace tulo::marshal::reader {

namespace {

using code_object::CodeObject;
using constant::ConstantKind;
using constant::ConstantValue;
using constant::ConstantVector;

struct ReadError {
  std::string message;
};

// A lone surrogate (U+D800..U+DFFF) in surrogate-preserving UTF-8: ED A0..BF xx.
bool has_surrogate(std::string_view bytes) {
  // The byte ED never occurs as a continuation byte, so testing every position gives no false
  // match. The mask accepts second bytes A0..BF: U+D7FF is ED 9F BF, and 9F & E0 is 80, so it does
  // not match.
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) == 0xED && (static_cast<unsigned char>(bytes[i + 1]) & 0xE0) == 0xA0) {
      return true;
    }
  }
  return false;
}

// Serves one stream, because back-reference indices count from its start. It borrows the bytes,
// which must outlive it; strings in the results are copies.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  ConstantValue object() {
    // Nested objects re-enter here, so the stream decides how deep the recursion goes.
    check_stack();
    size_t at = pos_;
    uint8_t code = u8();
    // The top bit is the reference flag and the low seven are the type: E3 is a flagged 'c'.
    bool flagged = (code & 0x80) != 0;
    char type = static_cast<char>(code & 0x7F);
    std::optional<size_t> slot;
    if (flagged && type != 'r') {
      // The index is taken before the contents are read, since a container is numbered ahead of
      // its members: in a flagged tuple holding a flagged string, the tuple is 0 and the string 1.
      // An index is kept, not a pointer, because nested objects may make the vector reallocate.
      slot = refs_.size();
      refs_.emplace_back();
    }
    ConstantValue value = contents(type, at);
    if (slot) refs_[*slot] = value;
    return value;
  }

  size_t position() const { return pos_; }

 private:
  ConstantValue contents(char type, size_t at) {
    switch (type) {
      case 'N':
        return ConstantValue::none();
      case 'T':
        return ConstantValue::boolean(true);
      case 'F':
        return ConstantValue::boolean(false);
      case '.':
        return ConstantValue::ellipsis();
      case 'i':
        // The cast to a signed type comes before widening, so FF FF FF FF gives -1 and not
        // 4294967295.
        return ConstantValue::from_i64(static_cast<int32_t>(u32()));
      case 'l': {
        // The sign of the count is the integer's sign and its magnitude the number of 16-bit
        // digits: -2 means a negative integer of two digits. Widening to 64 bits lets even the
        // lowest int32_t be negated.
        auto n = static_cast<int32_t>(u32());
        constant::Digits digits;
        for (int64_t i = 0; i < std::abs(static_cast<int64_t>(n)); ++i) digits.push_back(u16());
        return constant::int_constant_from_digits(std::move(digits), n < 0);
      }
      case 'g': {
        double v = f64();
        if (std::isnan(v)) {
          // The identity comes from the offset of the type byte, so two NaNs written separately
          // stay distinct, while a back-reference copies the box with its identity.
          constant::NanBox box{false, v, 0.0, constant::NanIdentity::from_origin(at)};
          return ConstantValue::distinct_nan(box);
        }
        return ConstantValue::float_value(v);
      }
      case 'y': {
        double re = f64();
        double im = f64();
        if (std::isnan(re) || std::isnan(im)) {
          constant::NanBox box{true, re, im, constant::NanIdentity::from_origin(at)};
          return ConstantValue::distinct_nan(box);
        }
        return ConstantValue::complex(re, im);
      }
      case 's':
        return ConstantValue::bytes(std::string(take(u32())));
      case 'z':
      case 'Z':
        return text(take(u8()));
      // These types differ from the two above only in their four-byte length; which string letter
      // was used is not kept.
      case 'a':
      case 'A':
      case 'u':
      case 't':
        return text(take(u32()));
      case ')':
        return tuple(u8());
      case '(':
        return tuple(u32());
      case '<':
      case '>': {
        if (type == '<') fail(at, "a set is not a constant");
        uint32_t n = u32();
        ConstantVector members;
        for (uint32_t i = 0; i < n; ++i) members.push_back(object());
        return ConstantValue::frozenset(std::move(members));
      }
      case ':': {
        // Three statements fix the read order; as arguments of one call, the members could be
        // evaluated in any order.
        ConstantValue start = object();
        ConstantValue stop = object();
        ConstantValue step = object();
        return ConstantValue::slice(std::move(start), std::move(stop), std::move(step));
      }
      case 'r': {
        uint32_t index = u32();
        if (index >= refs_.size()) fail(at, str_cat("back-reference ", index, " beyond ", refs_.size()));
        return refs_[index];
      }
      case 'c':
        return ConstantValue::code(code());
      default:
        fail(at, str_cat("unknown type code 0x", static_cast<int>(static_cast<unsigned char>(type))));
    }
  }

  // The fields have no tags, so the order of these statements is the layout. The counts are plain
  // words, while the other fields except the first line number are full objects that may be
  // flagged or back-references.
  std::shared_ptr<CodeObject> code() {
    auto c = std::make_shared<CodeObject>();
    c->arg_count = u32();
    c->posonly_arg_count = u32();
    c->kwonly_arg_count = u32();
    c->stack_size = u32();
    c->flags = u32();
    c->code = bytes_field("co_code");
    ConstantValue consts = object();
    if (!consts.is(ConstantKind::Tuple)) fail(pos_, "co_consts is not a tuple");
    c->constants = consts.elements();
    c->names = c->keep_names(names_field("co_names"));
    // A local-plus names tuple written without a reference flag is held by this code object
    // alone: writing it again shares it with no equal tuple.
    c->owns_localsplus_tuple = !starts_shared_object();
    // This call moves the cursor past the type byte that the check above had to peek at.
    c->localsplus_names = c->keep_names(names_field("co_localsplusnames"));
    c->localsplus_kinds = bytes_field("co_localspluskinds");
    ConstantValue file_name = object();
    if (!file_name.is(ConstantKind::Str) && !file_name.is(ConstantKind::RawStr)) fail(pos_, "co_filename is not a string");
    c->file_name = file_name.text();
    c->file_name_is_raw = file_name.is(ConstantKind::RawStr);
    c->name = string_field("co_name");
    c->qualified_name = string_field("co_qualname");
    c->first_line = u32();
    c->line_table = bytes_field("co_linetable");
    c->exception_table = bytes_field("co_exceptiontable");
    return c;
  }

  // Whether the next object is flagged for references or is a back-reference.
  bool starts_shared_object() const {
    // At the end of the data the answer is false, and the object read next reports the error.
    if (pos_ >= data_.size()) return false;
    const auto code = static_cast<uint8_t>(data_[pos_]);
    return (code & 0x80) != 0 || (code & 0x7F) == 'r';
  }

  std::string bytes_field(const char* what) {
    // Reading through object() lets the field be a back-reference, as when two code objects share
    // one table.
    ConstantValue v = object();
    if (!v.is(ConstantKind::Bytes)) fail(pos_, str_cat(what, " is not bytes"));
    return v.text();
  }

  std::string string_field(const char* what) {
    ConstantValue v = object();
    if (!v.is(ConstantKind::Str)) fail(pos_, str_cat(what, " is not a string"));
    return v.text();
  }

  std::vector<std::string> names_field(const char* what) {
    ConstantValue v = object();
    if (!v.is(ConstantKind::Tuple)) fail(pos_, str_cat(what, " is not a tuple"));
    std::vector<std::string> names;
    for (const ConstantValue& e : v.elements()) {
      if (!e.is(ConstantKind::Str)) fail(pos_, str_cat(what, " holds a non-string"));
      names.push_back(e.text());
    }
    return names;
  }

  ConstantValue tuple(uint32_t n) {
    ConstantVector elements;
    // Storage grows only as elements are read, so a huge count in a short stream fails at the
    // first missing element.
    for (uint32_t i = 0; i < n; ++i) elements.push_back(object());
    return ConstantValue::tuple(std::move(elements));
  }

  static ConstantValue text(std::string_view bytes) {
    return has_surrogate(bytes) ? ConstantValue::raw_str(std::string(bytes)) : ConstantValue::str(std::string(bytes));
  }

  [[noreturn]] void fail(size_t at, std::string message) { throw ReadError{str_cat("offset ", at, ": ", message)}; }

  std::string_view take(size_t n) {
    // The cursor moves only here and never passes the end, so the subtraction cannot wrap; adding
    // n to the cursor could, where size_t is 32 bits.
    if (data_.size() - pos_ < n) fail(pos_, "unexpected end of the stream");
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint16_t u16() {
    std::string_view b = take(2);
    return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
  }
  uint32_t u32() {
    std::string_view b = take(4);
    uint32_t v = 0;
    // Little-endian, folded from the highest byte down: 2A 01 00 00 gives 0x12A, or 298.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[i]);
    return v;
  }
  double f64() {
    // The low half comes first; 1.0 is read as 0 and then 0x3FF00000. The bit cast keeps a NaN's
    // payload.
    uint64_t lo = u32();
    uint64_t hi = u32();
    return std::bit_cast<double>(hi << 32 | lo);
  }

  std::string_view data_;
  size_t pos_ = 0;
  std::vector<ConstantValue> refs_;
};

}  // namespace

Result<std::shared_ptr<CodeObject>, std::string> read_code(std::string_view stream) {
  try {
    Reader r(stream);
    ConstantValue v = r.object();
    if (!v.is(ConstantKind::Code)) return Err(std::string("the stream does not hold a code object"));
    if (r.position() != stream.size()) return Err(str_cat("offset ", r.position(), ": data after the code object"));
    // The code object was created non-const by this reader, so casting the const away is well
    // defined.
    return std::const_pointer_cast<CodeObject>(v.code_ptr());
  } catch (const ReadError& e) {
    return Err(e.message);
  }
}

Result<ReadModule, std::string> read_pyc(std::string_view bytes) {
  // Guarantees the four magic bytes and the cut at 16 below; a bare header passes here and fails
  // in read_code.
  if (bytes.size() < 16) return Err(std::string("shorter than a .pyc header"));
  uint32_t magic = 0;
  for (int i = 3; i >= 0; --i) magic = magic << 8 | static_cast<uint8_t>(bytes[i]);
  std::optional<PythonVersion> version;
  for (PythonVersion v : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    if (target::magic_word(v) == magic) version = v;
  }
  if (!version) return Err(str_cat("unknown magic word 0x", magic));
  // Offsets in errors from this call count from the end of the header, so offset 0 is byte 16 of
  // the file.
  TULO_TRY(auto code, read_code(bytes.substr(16)));
  return ReadModule{*version, std::string(bytes.substr(0, 16)), std::move(code)};
}

Result<void, std::string> apply_facts(CodeObject& module, std::string_view facts) {
  if (!module.module_record) module.module_record.emplace();
  while (!facts.empty()) {
    size_t end = facts.find('\n');
    std::string_view line = facts.substr(0, end);
    // A last line without a newline is still handled: the search returns npos, the line takes the
    // rest, and the emptied view ends the loop.
    facts = end == std::string_view::npos ? std::string_view() : facts.substr(end + 1);
    if (line.empty()) continue;
    if (line == "percent_is_fresh") {
      module.module_record->fresh_one_char_strings.set('%');
    } else {
      // Facts from earlier lines stay applied when a later one is rejected.
      return Err(str_cat("unknown fact `", line, "`"));
    }
  }
  return {};
}

}  // namespace tulo::marshal::reader

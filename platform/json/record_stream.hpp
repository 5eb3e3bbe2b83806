// Reading one record document as its bytes arrive, without a tree of the whole document.
//
// The document's own record is mapped field by field from the parser's events; a field's value
// is read as a small tree with the usual readers (record.hpp), except that a sequence declared
// with `items` is read one element at a time. Every rule of `read_record` holds as if the whole
// document had been parsed first and then read: syntax errors (anywhere in the document) win
// over record errors, record errors come in document order, the array form is accepted, and the
// messages and positions are the same.
//
//   RecordStream stream("PackageIndex", {whole(field("version", out.version)),
//                                        items("packages", out.packages)},
//                       DuplicateKeys::Any);
//   while (...) if (!stream.feed(piece)) break;   // or stream.read_all(text)
//   Status s = stream.finish();
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/json/record.hpp"

namespace platform::json {

// One field of a streamed record: read whole, or, when `item` is set and the value is an
// array, element by element (`field.read` then sees only values that are not arrays, to
// report them). `begin_items` is told where the array opens (just after its bracket); `item` is
// handed each element to keep: it may move out of it what it wants.
struct StreamField {
  Field field;
  std::function<void(Position)> begin_items;
  std::function<Status(Value&)> item;
};

inline StreamField whole(Field f) { return StreamField{std::move(f), {}, {}}; }

// A required sequence field read element by element into `out` (a std::vector, or any
// container with `value_type`, `clear` and `push_back` that `read_value` reads whole). Elements
// are appended as they come: gathering them elsewhere first and moving them in once counted was
// measured to cost more (time, and heap left fragmented by the gathered elements).
template <class Sequence>
StreamField items(std::string_view key, Sequence& out) {
  return StreamField{field(key, out), [&out](Position) { out.clear(); },
                     [&out](const Value& v) -> Status {
                       typename Sequence::value_type elem{};
                       if (auto s = read_value(v, elem); !s) return s;
                       out.push_back(std::move(elem));
                       return {};
                     }};
}

class RecordStream {
 public:
  // `fields` refer to the record being filled, which must outlive the stream.
  RecordStream(std::string_view struct_name, std::vector<StreamField> fields,
               DuplicateKeys duplicates = DuplicateKeys::Declared);
  RecordStream(RecordStream&&) noexcept;
  RecordStream& operator=(RecordStream&&) noexcept;
  ~RecordStream();

  // The whole document at once.
  Status read_all(std::string_view text);

  // The next piece of the document; false once the reader is seen to have stopped on a syntax
  // error, after which further pieces are dropped. `piece` is not referred to after the call
  // returns (small pieces are copied and handed over together).
  bool feed(std::string_view piece);
  // The end of the document; the result of the read.
  Status finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads a document of type T piece by piece; `record_stream(T&)`, found by argument-dependent
// lookup, declares how.
template <class T>
class DocumentReader {
 public:
  DocumentReader() : out_(std::make_unique<T>()), stream_(record_stream(*out_)) {}

  bool feed(std::string_view piece) { return stream_.feed(piece); }
  std::expected<T, JsonError> finish() {
    if (auto s = stream_.finish(); !s) return std::unexpected(s.error());
    return std::move(*out_);
  }

 private:
  std::unique_ptr<T> out_;  // at a fixed address: the stream's fields refer to it
  RecordStream stream_;
};

// Reads a whole document of type T with its record stream.
template <class T>
std::expected<T, JsonError> read_streamed(std::string_view text) {
  T out{};
  RecordStream stream = record_stream(out);
  if (auto s = stream.read_all(text); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace platform::json

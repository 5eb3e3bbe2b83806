#include "platform/json/record_stream.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/json/sax.hpp"

namespace platform::json {
namespace {

using sax::Container;
using sax::Tracker;

// Maps parser events onto the fields of one record. Only the open containers are tracked for
// the whole document; a tree is built for one field value or one sequence element at a time.
class Mapper {
 public:
  using json = nlohmann::json;

  Mapper(const sax::Source& source, std::string_view name, std::vector<StreamField>& fields,
         DuplicateKeys duplicates)
      : source_(source),
        name_(name),
        fields_(fields),
        duplicates_(duplicates),
        seen_(fields.size(), false) {}

  bool null() { return scalar(Value(), false); }
  bool boolean(bool b) { return scalar(Value(b), false); }
  bool number_integer(json::number_integer_t i) { return scalar(Value(i), true); }
  bool number_unsigned(json::number_unsigned_t u) { return scalar(Value(u), true); }
  bool number_float(json::number_float_t d, const json::string_t&) {
    return scalar(Value(d), true);
  }
  bool string(json::string_t& s) { return scalar(Value(std::move(s)), false); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Container::Object); }
  bool start_array(std::size_t) { return open(Container::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex);

  // The outcome once the parser has returned.
  Status result(bool parsed);

 private:
  enum class Target { Root, Field, Item };
  enum class Plan { Skip, Build, Items, Placeholder, RootObject, RootArray };

  const Tracker& tracker() const { return source_.tracker; }
  bool skipping() const { return skip_until_ != 0; }
  bool scalar(Value v, bool number);
  bool open(Container c);
  bool close();
  Plan plan(std::optional<Container> c);
  std::optional<std::size_t> next_field();
  void deliver();
  void end_root();
  void fail(Status s) {
    if (!s && !record_error_) record_error_ = std::move(s.error());
  }

  const sax::Source& source_;
  std::string_view name_;
  std::vector<StreamField>& fields_;
  DuplicateKeys duplicates_;

  std::vector<Container> open_;  // every open container of the document
  std::optional<Container> root_form_;
  bool root_done_ = false;
  std::vector<bool> seen_;
  std::unordered_set<std::string> unknown_keys_;
  std::optional<std::size_t> current_;   // the field of the member whose key was read last
  std::size_t array_count_ = 0;          // values of the root in array form
  std::optional<std::size_t> items_of_;  // the field whose elements are being read

  std::optional<sax::TreeBuilder> builder_;
  Target target_ = Target::Root;
  std::size_t target_field_ = 0;

  std::size_t skip_until_ = 0;  // skipping until fewer containers than this are open
  std::optional<std::size_t> placeholder_of_;

  std::optional<JsonError> syntax_error_;
  std::optional<JsonError> record_error_;
};

bool Mapper::key(json::string_t& k) {
  if (builder_) {
    builder_->key(std::move(k));
    return true;
  }
  if (skipping() || record_error_) {
    current_.reset();
    return true;
  }
  // Not building and not skipping: the key is a member of the root object.
  current_.reset();
  Position at = tracker().now;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].field.key != k) continue;
    if (seen_[i]) {
      record_error_ = JsonError::duplicate_field(k, at);
      return true;
    }
    seen_[i] = true;
    current_ = i;
    return true;
  }
  if (duplicates_ == DuplicateKeys::Any && !unknown_keys_.insert(k).second)
    record_error_ = JsonError::duplicate_field(k, at);
  return true;
}

bool Mapper::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
  std::optional<Container> innermost;
  if (!open_.empty()) innermost = open_.back();
  syntax_error_ = sax::syntax_error(source_, ex, root_done_, innermost);
  return false;
}

// The field that the root's next value belongs to.
std::optional<std::size_t> Mapper::next_field() {
  if (root_form_ == Container::Object) return current_;
  std::size_t i = array_count_++;
  if (i < fields_.size()) return i;
  return std::nullopt;
}

Mapper::Plan Mapper::plan(std::optional<Container> c) {
  if (open_.empty()) {
    if (c) return *c == Container::Object ? Plan::RootObject : Plan::RootArray;
    target_ = Target::Root;
    return Plan::Build;
  }
  if (open_.size() == 1) {
    auto i = next_field();
    if (!i || record_error_) return Plan::Skip;
    const StreamField& f = fields_[*i];
    target_field_ = *i;
    if (f.item && c == Container::Array) {
      if (f.begin_items) f.begin_items(tracker().now);
      return Plan::Items;
    }
    // A sequence given as a map is refused without reading the map into memory.
    if (f.item && c == Container::Object) return Plan::Placeholder;
    target_ = Target::Field;
    return Plan::Build;
  }
  // Directly inside a sequence read element by element.
  if (record_error_) return Plan::Skip;
  target_ = Target::Item;
  return Plan::Build;
}

bool Mapper::scalar(Value v, bool number) {
  if (!builder_) {
    if (skipping()) return true;
    if (plan(std::nullopt) == Plan::Skip) return true;
    builder_.emplace(tracker(), 0);
  }
  if (number)
    builder_->number(std::move(v));
  else
    builder_->scalar(std::move(v));
  if (builder_->complete()) deliver();
  return true;
}

bool Mapper::open(Container c) {
  if (open_.size() >= kMaxDepth) {
    syntax_error_ = sax::recursion_limit(tracker());
    return false;
  }
  Value container = c == Container::Object ? Value(Object{}) : Value(Array{});
  if (builder_ || skipping()) {
    open_.push_back(c);
    if (builder_) builder_->open(std::move(container));
    return true;
  }
  Plan p = plan(c);
  open_.push_back(c);
  switch (p) {
    case Plan::Skip:
      skip_until_ = open_.size();
      return true;
    case Plan::Placeholder:
      skip_until_ = open_.size();
      placeholder_of_ = target_field_;
      return true;
    case Plan::Build:
      builder_.emplace(tracker(), 0);
      builder_->open(std::move(container));
      return true;
    case Plan::Items:
      items_of_ = target_field_;
      return true;
    case Plan::RootObject:
    case Plan::RootArray:
      root_form_ = c;
      return true;
  }
  return true;
}

bool Mapper::close() {
  open_.pop_back();
  if (builder_) {
    builder_->close();
    if (builder_->complete()) deliver();
    return true;
  }
  if (skipping()) {
    if (open_.size() >= skip_until_) return true;
    skip_until_ = 0;
    if (placeholder_of_) {
      Value map{Object{}};
      map.set_position(tracker().now);
      fail(fields_[*placeholder_of_].field.read(map));
      placeholder_of_.reset();
    }
    return true;
  }
  if (open_.size() == 1) {
    items_of_.reset();
    return true;
  }
  end_root();
  return true;
}

void Mapper::deliver() {
  Value v = builder_->take();
  builder_.reset();
  switch (target_) {
    case Target::Root:
      root_done_ = true;
      return fail(read_record(v, name_, {}, duplicates_));
    case Target::Field:
      return fail(fields_[target_field_].field.read(v));
    case Target::Item:
      return fail(fields_[*items_of_].item(v));
  }
}

// Checks made when the record ends, as `read_record` makes them.
void Mapper::end_root() {
  root_done_ = true;
  Position at = tracker().now;
  if (root_form_ == Container::Array) {
    std::size_t n = fields_.size();
    if (array_count_ > n) {
      record_error_ = detail::record_length_error(name_, n, array_count_, at);
      return;
    }
    if (record_error_) return;
    for (std::size_t i = array_count_; i < n; ++i) {
      const Field& f = fields_[i].field;
      if (f.presence == Field::Presence::Required) {
        record_error_ = detail::record_length_error(name_, n, array_count_, at);
        return;
      }
      if (f.clear) f.clear();
    }
    return;
  }
  if (record_error_) return;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen_[i]) continue;
    const Field& f = fields_[i].field;
    if (f.presence == Field::Presence::Required) {
      record_error_ = JsonError::missing_field(f.key, at);
      return;
    }
    if (f.clear) f.clear();
  }
}

Status Mapper::result(bool parsed) {
  // The library skips a byte-order mark; a strict reader does not.
  if (source_.bom)
    return std::unexpected(JsonError(JsonError::Kind::Syntax, "expected value", {1, 1}));
  if (syntax_error_) return std::unexpected(std::move(*syntax_error_));
  if (!parsed)
    return std::unexpected(JsonError(JsonError::Kind::Syntax, "syntax error", tracker().now));
  if (record_error_) return std::unexpected(std::move(*record_error_));
  return {};
}

// Carries pieces from the feeding thread to the parser's thread. The feeder goes on while the
// parser reads (a transfer keeps receiving, other documents keep being read); at most one piece
// waits besides the one being read.
class Channel final : public sax::Refill {
 public:
  bool next(std::string_view& piece) override {
    std::unique_lock lock(m_);
    reading_ = std::string();
    cv_.wait(lock, [this] { return !waiting_.empty() || ended_; });
    if (waiting_.empty()) return false;
    reading_ = std::move(waiting_);
    waiting_ = std::string();
    cv_.notify_all();
    piece = reading_;
    return true;
  }

  // False once the parser has stopped; the piece is then dropped.
  bool push(std::string piece) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return waiting_.empty() || parser_done_; });
    if (parser_done_) return false;
    waiting_ = std::move(piece);
    cv_.notify_all();
    return true;
  }

  void end() {
    std::unique_lock lock(m_);
    ended_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return parser_done_; });
  }

  void parser_finished() {
    std::lock_guard lock(m_);
    parser_done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string waiting_;  // never empty while it waits
  std::string reading_;  // the parser's current piece
  bool ended_ = false;
  bool parser_done_ = false;
};

}  // namespace

constexpr std::size_t kHandOverBytes = 256 * 1024;

// The library's parser pulls its input, while a transfer pushes pieces: for a document read
// piece by piece the parser runs on a thread of its own, which the pieces are handed to. Its
// records are touched by no other thread until it has been joined.
struct RecordStream::Impl {
  std::string name;
  std::vector<StreamField> fields;
  DuplicateKeys duplicates;
  Channel channel;
  sax::Source source{std::string_view(), &channel};
  Mapper mapper{source, name, fields, duplicates};
  std::thread parser;
  std::string pending;  // small pieces not yet handed over
  bool parsed = false;
  bool stopped = false;
  bool finished = false;

  bool hand_over() {
    if (!stopped && !channel.push(std::move(pending))) stopped = true;
    pending = std::string();
    return !stopped;
  }

  Impl(std::string_view n, std::vector<StreamField> f, DuplicateKeys d)
      : name(n), fields(std::move(f)), duplicates(d) {}

  ~Impl() { join(); }

  void start() {
    parser = std::thread([this] {
      parsed = sax::run(source, mapper);
      channel.parser_finished();
    });
  }

  void join() {
    if (!parser.joinable()) return;
    channel.end();
    parser.join();
  }
};

RecordStream::RecordStream(std::string_view struct_name, std::vector<StreamField> fields,
                           DuplicateKeys duplicates)
    : impl_(std::make_unique<Impl>(struct_name, std::move(fields), duplicates)) {}

RecordStream::RecordStream(RecordStream&&) noexcept = default;
RecordStream& RecordStream::operator=(RecordStream&&) noexcept = default;
RecordStream::~RecordStream() = default;

Status RecordStream::read_all(std::string_view text) {
  sax::Source source(text);
  Mapper mapper(source, impl_->name, impl_->fields, impl_->duplicates);
  bool parsed = sax::run(source, mapper);
  impl_->finished = true;
  return mapper.result(parsed);
}

bool RecordStream::feed(std::string_view piece) {
  Impl& m = *impl_;
  if (m.stopped || m.finished) return false;
  if (!m.parser.joinable()) m.start();
  // Pieces are gathered into larger ones: each hand-over may wait for the other thread.
  m.pending.append(piece);
  if (m.pending.size() < kHandOverBytes) return true;
  return m.hand_over();
}

Status RecordStream::finish() {
  Impl& m = *impl_;
  if (!m.parser.joinable() && !m.finished) m.start();
  if (!m.pending.empty()) m.hand_over();
  m.join();
  m.finished = true;
  return m.mapper.result(m.parsed);
}

}  // namespace platform::json

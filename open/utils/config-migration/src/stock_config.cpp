#include "open/utils/config-migration/src/stock_config.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "open/utils/config-migration/src/document.hpp"
#include "open/utils/config-migration/src/ignored_keys.hpp"
#include "platform/core/error.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/record_stream.hpp"
#include "platform/json/write.hpp"
#include "platform/log/logger.hpp"

namespace config_migration {

namespace json = platform::json;

namespace {

constexpr const char* kNotSupported = "Not supported miner";
constexpr const char* kPasswordMask = "<hidden>";
// Far above any real stock configuration (60,000 pools fit); a larger file is not one, and
// reading it would cost memory the device does not have.
constexpr std::size_t kMaxStockConfigBytes = 16 * 1024 * 1024;

platform::ErrorPtr not_supported() {
  return platform::share(platform::MessageError(kNotSupported));
}

bool is_antminer(const std::filesystem::path& root) {
  auto text = platform::read_file(root / "usr/bin/compile_time");
  return text && platform::is_valid_utf8(*text) && text->find("Antminer") != std::string::npos;
}

std::optional<std::filesystem::path> choose_config_file(const std::filesystem::path& root) {
  for (const char* name : {"config/cgminer.conf", "config/cminer.json"}) {
    std::filesystem::path candidate = root / name;
    if (platform::stat_path(candidate)) return candidate;
  }
  return std::nullopt;
}

void append_debug_string(std::string& out, std::string_view url, const Pool& pool) {
  constexpr std::string_view kUser = ", user: ", kPass = ", pass: ", kEnd = " }";
  // Room for all of it at once, escapes aside.
  out.reserve(out.size() + 64 + url.size() + pool.user.size());
  out += "Pool { url: ";
  platform::append_debug_str(out, url);
  out += kUser;
  platform::append_debug_str(out, pool.user);
  out += kPass;
  out += kPasswordMask;
  out += kEnd;
}

// Made in one piece: the url may be most of the file.
std::string rejected_message(std::string_view url, const Pool& pool, std::string_view reason) {
  std::string message = "Ignored invalid pool from antminer stock config. Error: ";
  message += reason;
  message += ".\n";
  append_debug_string(message, url, pool);
  return message;
}

void log_rejected(const Pool& pool, std::string_view reason) {
  auto& log = platform::log::text_logger();
  if (!log.enabled(platform::log::Level::Info, kStockLogTarget)) return;
  log.info(kStockLogTarget, rejected_message(pool.url, pool, reason));
}

// Reads one pool as read_value does, but moves its texts out of `v` rather than copying them:
// one of them may be most of the file.
json::Status take_pool(json::Value& v, Pool& out, json::Position& url_end) {
  // The record reader checks the pool; its fields note where each text stands.
  const json::Value* at[3] = {};
  auto text = [&at](std::string_view key, std::size_t i) {
    return json::Field{key,
                       json::Field::Presence::Defaulted,
                       [&at, i](const json::Value& s) -> json::Status {
                         if (!s.is_string()) {
                           std::string unused;
                           return json::read_value(s, unused);  // the reader's own error
                         }
                         at[i] = &s;
                         return {};
                       },
                       {}};
  };
  if (auto s = json::read_record(v, "Pool", {text("url", 0), text("user", 1), text("pass", 2)}); !s)
    return s;
  std::string* into[3] = {&out.url, &out.user, &out.pass};
  if (at[0] != nullptr) url_end = at[0]->position();
  auto take = [&](json::Value& member) {
    for (std::size_t i = 0; i < 3; ++i)
      if (at[i] == &member) *into[i] = std::move(member.as_string());
  };
  if (v.is_object()) {
    for (json::Member& m : v.as_object()) take(m.value);
  } else {
    for (json::Value& e : v.as_array()) take(e);
  }
  return {};
}

// The lines of a text, walked forwards: where the values read from it stand. The positions
// asked about come in the order of the text, and what lies before the last one found is never
// looked at again (its reader may have rewritten it).
class TextLines {
 public:
  explicit TextLines(std::string_view text) : text_(text) {}

  // The byte that `at` names, when the text has it.
  std::optional<std::size_t> offset(json::Position at) {
    while (line_ < at.line) {
      const std::size_t next = text_.find('\n', std::max(start_, found_));
      if (next == std::string_view::npos) return std::nullopt;
      start_ = next + 1;
      ++line_;
    }
    if (line_ != at.line || start_ + at.column > text_.size() || start_ + at.column < found_)
      return std::nullopt;
    found_ = start_ + at.column;
    return found_;
  }

  // The `length` bytes before the string value that ends at `end` (after its closing quotation
  // mark), when the text has them.
  std::optional<std::string_view> before(json::Position end, std::size_t length) {
    const auto quote = offset(end);
    if (!quote || *quote == 0 || *quote - 1 < length) return std::nullopt;
    return text_.substr(*quote - 1 - length, length);
  }

 private:
  std::string_view text_;
  std::uint32_t line_ = 1;
  std::size_t start_ = 0;
  std::size_t found_ = 0;
};

// Where the string value that ends at `end` (after its closing quotation mark) opens. Inside the
// string every quotation mark is escaped, that is preceded by an odd number of backslashes; the
// one that opens it is preceded by none.
std::size_t string_start(std::string_view text, std::size_t end) {
  std::size_t quote = end - 1;
  for (;;) {
    quote = text.rfind('"', quote - 1);
    std::size_t slashes = 0;
    while (text[quote - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote;
  }
}

// Puts a pool's url, which its text holds escaped, where that text stood, decoded: the pool's
// item then reads as `prefix "" rest`, and the url follows the rest. `url_end` is where the url's
// text ends, `item_end` where the pool's does; the result is where the url is now. The decoded
// url is never longer than its escaped text, nor the item so laid out than the pool's text.
std::size_t hold_url_in_place(std::string& text, std::size_t url_end, std::size_t item_end,
                              std::string_view url) {
  const std::size_t start = string_start(text, url_end);
  const std::size_t rest = start + 2;
  text[start] = text[start + 1] = '"';
  std::copy(text.begin() + static_cast<std::ptrdiff_t>(url_end),
            text.begin() + static_cast<std::ptrdiff_t>(item_end),
            text.begin() + static_cast<std::ptrdiff_t>(rest));
  const std::size_t at = rest + (item_end - url_end);
  std::copy(url.begin(), url.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(at + url.size()),
            text.begin() + static_cast<std::ptrdiff_t>(item_end), ' ');
  return at;
}

// Reads the stock configuration from its (blanked) text. `bounds` is given where the pools list
// opens, then where each pool ends: what lies between two bounds is white space, a comma and a
// pool, which can be read again on its own. A url that the text holds escaped is decoded where
// it stood as soon as its pool is read (the reader is past it then), and `held` tells where.
json::Status read_pools(std::string& text, std::vector<std::uint32_t>& bounds,
                        std::vector<HeldUrl>& held) {
  std::vector<Pool> misplaced;  // only ever filled by a "pools" value that is not a list
  TextLines lines(text);
  auto bound = [&](json::Position at) {
    if (auto offset = lines.offset(at)) bounds.push_back(static_cast<std::uint32_t>(*offset));
  };
  json::StreamField pools{
      json::field_or_default("pools", misplaced),
      [&](json::Position at) {
        bounds.clear();
        held.clear();
        bound(at);
      },
      [&](json::Value& v) -> json::Status {
        Pool pool;
        json::Position url_end;
        if (auto s = take_pool(v, pool, url_end); !s) return s;
        // Where the url's text ends, when the text does not hold it as it reads.
        std::optional<std::size_t> escaped;
        if (!pool.url.empty()) {
          const std::size_t size = pool.url.size();
          escaped = lines.offset(url_end);
          if (escaped && *escaped > size &&
              std::string_view(text).substr(*escaped - 1 - size, size) == pool.url)
            escaped.reset();
        }
        const std::size_t pool_index = bounds.size();
        bound(v.position());
        if (escaped && *escaped > 0 && text[*escaped - 1] == '"' && bounds.size() > pool_index) {
          const std::size_t at = hold_url_in_place(text, *escaped, bounds.back(), pool.url);
          held.push_back(HeldUrl{static_cast<std::uint32_t>(pool_index),
                                 static_cast<std::uint32_t>(at),
                                 static_cast<std::uint32_t>(pool.url.size())});
        }
        return {};
      }};
  json::RecordStream stream("AntminerStockConfig", {std::move(pools)});
  return stream.read_all(text);
}

// Why the pool cannot be used, or its address when it can.
std::expected<PoolUrl, std::string> check_pool(std::string_view stock_url, const Pool& pool) {
  if (stock_url.empty()) return std::unexpected("Empty url");
  auto url = parse_pool_url(stock_url);
  if (!url) return std::unexpected(std::move(url.error()));
  if (pool.user.empty()) return std::unexpected("Empty username");
  return url;
}

}  // namespace

// One accepted pool of the stock document, its texts written from where they stand.
void write_stock_pool(json::PieceWriter& w, const PoolUrl& url, const Pool& pool) {
  w.begin_object();
  w.key("url");
  // From its parts: a long url is not held a second time.
  w.begin_string();
  url.parts.serialize([&w](std::string_view piece) { w.string_piece(piece); });
  w.end_string();
  w.key("user");
  w.string(pool.user);
  w.key("password");
  if (pool.pass.empty()) {
    w.value(json::Value());
  } else {
    w.string(pool.pass);
  }
  w.end_object();
}

json::Status read_value(const json::Value& v, Pool& out) {
  return json::read_record(
      v, "Pool",
      {json::field_or_default("url", out.url), json::field_or_default("user", out.user),
       json::field_or_default("pass", out.pass)});
}

json::Status read_value(const json::Value& v, AntminerStockConfig& out) {
  return json::read_record(v, "AntminerStockConfig", {json::field_or_default("pools", out.pools)});
}

std::string debug_string(const Pool& pool) {
  std::string out;
  append_debug_string(out, pool.url, pool);
  return out;
}

// Each pool is read again from its own stretch of the text, and handed over once its reader is
// gone: the reader keeps every byte of the last value it read, and a url's serialization may
// be three times as long as the url, so the two are not held at once. The url is handed over
// where it stands in the text, and the pool's decoded copy is let go: the text holds it as it
// reads, or it was decoded in place when the text was first read.
void StockPools::for_each(const Visit& visit) const {
  const std::string_view text = text_;
  auto held = held_.begin();
  for (std::size_t i = 1; i < bounds_.size(); ++i) {
    std::string_view item = text.substr(bounds_[i - 1], bounds_[i] - bounds_[i - 1]);
    std::optional<std::string_view> decoded;
    if (held != held_.end() && held->pool == i) {
      item = text.substr(bounds_[i - 1], held->at - bounds_[i - 1]);
      decoded = text.substr(held->at, held->size);
      ++held;
    }
    const std::size_t first = std::min(item.find_first_not_of(" \t\r\n"), item.size());
    if (first < item.size() && item[first] == ',') item.remove_prefix(first + 1);
    Pool pool;
    json::Position url_end;
    {
      // The whole text was read once already, so nothing can fail here.
      auto v = json::parse(item);
      if (!v || !take_pool(*v, pool, url_end)) continue;
    }
    std::string_view url = pool.url;
    if (decoded) {
      url = *decoded;
    } else if (auto standing = TextLines(item).before(url_end, pool.url.size());
               standing && *standing == url) {
      std::string().swap(pool.url);
      url = *standing;
    }
    visit(pool, url);
  }
}

platform::Result<StockPools> read_stock_pools(const std::filesystem::path& root) {
  if (!is_antminer(root)) return platform::fail(not_supported());
  auto path = choose_config_file(root);
  if (!path) return platform::fail(not_supported());
  auto text = read_input_file(*path, kMaxStockConfigBytes);
  if (!text) return platform::fail(text.error());
  blank_ignored_values(*text);
  std::vector<std::uint32_t> bounds;
  std::vector<HeldUrl> held;
  if (auto read = read_pools(*text, bounds, held); !read)
    return platform::fail(json_read_error(*path, platform::share(read.error())));
  bounds.shrink_to_fit();
  return StockPools(std::move(*text), std::move(bounds), std::move(held));
}

platform::Result<AntminerStockConfig> load_stock_config(const std::filesystem::path& root) {
  auto stock = read_stock_pools(root);
  if (!stock) return platform::fail(stock.error());
  AntminerStockConfig config;
  stock->for_each([&config](Pool& pool, std::string_view url) {
    if (pool.url.empty()) pool.url = url;
    config.pools.push_back(std::move(pool));
  });
  return config;
}

std::expected<StockConfigPool, std::string> check_stock_pool(const Pool& pool) {
  auto url = check_pool(pool.url, pool);
  if (!url) return std::unexpected(std::move(url.error()));
  StockConfigPool out{std::move(*url), pool.user, std::nullopt};
  if (!pool.pass.empty()) out.password = pool.pass;
  return out;
}

std::optional<StockConfigPool> stock_pool_to_pool(const Pool& pool) {
  auto checked = check_stock_pool(pool);
  if (!checked) {
    log_rejected(pool, checked.error());
    return std::nullopt;
  }
  return std::move(*checked);
}

platform::Result<void> create_stock_config(const std::filesystem::path& output,
                                           const std::filesystem::path& root) {
  auto stock = read_stock_pools(root);
  if (!stock) {
    platform::log::text_logger().warn(kLogTarget, kStockUnavailable);
  } else if (platform::log::text_logger().enabled(platform::log::Level::Info, kStockLogTarget)) {
    // The rejected pools are named before the output file is touched.
    stock->for_each([](Pool& pool, std::string_view stock_url) {
      auto url = check_pool(stock_url, pool);
      if (url) return;
      std::string message = rejected_message(stock_url, pool, url.error());
      // A long url is in the message now; the two need not be kept at once.
      std::string().swap(pool.url);
      platform::log::text_logger().info(kStockLogTarget, message);
    });
  }
  // The accepted pools go to the file one by one, as they are checked again.
  return write_document(output, [&stock](json::PieceWriter& w) {
    w.begin_object();
    w.key("pools");
    w.begin_array();
    if (stock) {
      stock->for_each([&w](Pool& pool, std::string_view stock_url) {
        auto url = check_pool(stock_url, pool);
        if (!url) return;
        // The stock text of the url is done with: a long one need not stay beside the
        // serialization made of it.
        std::string().swap(pool.url);
        write_stock_pool(w, *url, pool);
      });
    }
    w.end_array();
    w.end_object();
  });
}

}  // namespace config_migration

#include "open/utils/config-migration/src/pool_url.hpp"

namespace config_migration {

namespace {

// C0 controls and the space, which the URL parser drops from both ends of its input.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::expected<PoolUrl, std::string> parse_pool_url(std::string_view stock_url) {
  PoolUrl out;
  out.explicit_scheme = stock_url.find("://") != std::string_view::npos;
  // What the parser would drop is not handed to it: a long run of blanks would cost it four
  // bytes a character. Leading ones are dropped only where the stock text starts the input.
  std::string_view text = stock_url;
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  if (out.explicit_scheme) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  }
  auto parsed = out.explicit_scheme ? platform::url::parse_absolute(text)
                                    : platform::url::parse_with_authority(kDefaultPoolScheme, text);
  if (!parsed) return std::unexpected(parsed.error());
  out.parts = std::move(*parsed);
  return out;
}

}  // namespace config_migration

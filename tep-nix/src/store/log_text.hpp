// Texts of the Nix tools' log: terminal escape sequences, the sizes of the dry-run summary and
// bounded path lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tep_nix {

// The text without escape sequences: ESC '[' up to and including the first character from '@'
// to '~' is dropped (the rest of the text when there is none); an ESC before anything else is
// dropped alone.
std::string strip_ansi_sequences(std::string_view text);

// "0.25 MiB" as bytes: a decimal number (zero or positive and finite), one blank and exactly
// one of KiB, MiB, GiB, TiB; rounded half away from zero and limited to the largest u64.
std::optional<std::uint64_t> parse_size_with_unit(std::string_view text);

// The kept paths, followed by "… (N additional paths omitted)" when `omitted` is not 0.
std::vector<std::string> flush_path_list(std::vector<std::string> kept, std::uint32_t omitted);

}  // namespace tep_nix

// The JSON documents of the configuration commands: two-space pretty print, no newline after
// the closing brace. A document replaces the file whole (see platform::replace_file): a failed
// run leaves the document that was there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/core/error.hpp"
#include "platform/json/value.hpp"
#include "platform/json/write.hpp"

namespace config_migration {

// Fails with "Can't create output file {}" or "Can't write json to output file {}", each with
// the system error as its cause.
platform::Result<void> write_document(const std::filesystem::path& path,
                                      const platform::json::Value& document);

// The same for a document given in pieces, which go to the file as they come (through a small
// buffer): `produce` writes the whole document with the writer.
platform::Result<void> write_document(
    const std::filesystem::path& path,
    const std::function<void(platform::json::PieceWriter&)>& produce);

// Reads a whole input file: "Can't open file {}" when it cannot be opened, "Can't read json
// from file {}" when reading it fails (with the system error as its cause) or when it holds
// more than `max_bytes`.
platform::Result<std::string> read_input_file(const std::filesystem::path& path,
                                              std::size_t max_bytes = SIZE_MAX);

// The error of a document that was read but is not the expected JSON.
platform::ErrorPtr json_read_error(const std::filesystem::path& path, platform::ErrorPtr cause);

}  // namespace config_migration

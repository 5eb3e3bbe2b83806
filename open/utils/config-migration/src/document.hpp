// The JSON documents of the configuration commands: created or truncated with mode 0666 (the
// umask applies), two-space pretty print, no newline after the closing brace.
#pragma once

#include <filesystem>
#include <string>

#include "platform/core/error.hpp"
#include "platform/json/value.hpp"

namespace config_migration {

// Fails with "Can't create output file {}" or "Can't write json to output file {}", each with
// the system error as its cause. A failed write leaves what was written before it.
platform::Result<void> write_document(const std::filesystem::path& path,
                                      const platform::json::Value& document);

// Reads a whole input file: "Can't open file {}" when it cannot be opened, "Can't read json
// from file {}" when reading it fails, each with the system error as its cause.
platform::Result<std::string> read_input_file(const std::filesystem::path& path);

// The error of a document that was read but is not the expected JSON.
platform::ErrorPtr json_read_error(const std::filesystem::path& path, platform::ErrorPtr cause);

}  // namespace config_migration

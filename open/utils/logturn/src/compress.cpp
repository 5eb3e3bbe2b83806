/*
 * Compresses a file into gzip or zstd by streaming 64 KiB blocks from one descriptor through zlib
 * or libzstd into another. build opens the source and a temporary output, runs the chosen stream
 * function, then fsyncs and closes the output. compress_file renames the temporary file onto the
 * target only when all of that succeeded, and otherwise removes it.
 */
#include "open/utils/logturn/src/compress.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdio>

#include "open/utils/logturn/src/suffix.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"

namespace logturn {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

using Bytes = std::array<unsigned char, kBlock>;

// Reads the next block; 0 at the end of the file.
platform::Result<std::size_t> read_block(int fd, Bytes& buf) {
  auto n = platform::read_some(fd, std::span(reinterpret_cast<char*>(buf.data()), buf.size()));
  if (!n) return std::unexpected(platform::share(n.error()));
  return *n;
}

platform::Result<void> put(int fd, const unsigned char* data, std::size_t size) {
  auto r = platform::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return std::unexpected(platform::share(r.error()));
  return {};
}

platform::ErrorPtr zlib_error(const char* what, int code) {
  return platform::share(platform::MessageError(
      platform::strprintf("gzip compression failed: %s (zlib code %d)", what, code)));
}

// Calls deflateEnd on every return path, but only once ready shows that deflateInit2 succeeded.
struct Deflater {
  z_stream zs{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

platform::Result<void> gzip_stream(int in, int out) {
  Deflater d;
  // Window bits 15 plus 16 make zlib write a gzip wrapper rather than a zlib one.
  int rc = deflateInit2(&d.zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return std::unexpected(zlib_error("init", rc));
  d.ready = true;
  // A zeroed header carries no name, comment or extra field and a zero time; only the OS byte is
  // set.
  gz_header header{};
  header.os = 255;
  rc = deflateSetHeader(&d.zs, &header);
  if (rc != Z_OK) return std::unexpected(zlib_error("header", rc));

  Bytes input;
  Bytes output;
  for (;;) {
    auto n = read_block(in, input);
    if (!n) return std::unexpected(n.error());
    // A zero-length read means end of input, so that last pass feeds nothing and asks deflate to
    // finish.
    int flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    d.zs.next_in = input.data();
    d.zs.avail_in = static_cast<uInt>(*n);
    // Repeats while deflate fills the whole output block, since a full block means more output may
    // be pending; a partly used block shows it has taken all the input.
    do {
      d.zs.next_out = output.data();
      d.zs.avail_out = static_cast<uInt>(output.size());
      rc = deflate(&d.zs, flush);
      if (rc == Z_STREAM_ERROR) return std::unexpected(zlib_error("deflate", rc));
      if (auto w = put(out, output.data(), output.size() - d.zs.avail_out); !w) return w;
    } while (d.zs.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  // Any final code other than Z_STREAM_END means the trailer was not completed.
  if (rc != Z_STREAM_END) return std::unexpected(zlib_error("unfinished stream", rc));
  return {};
}

platform::ErrorPtr zstd_error(std::size_t code) {
  return platform::share(
      platform::MessageError(std::string("zstd compression failed: ") + ZSTD_getErrorName(code)));
}

// Creation can return null, which zstd_stream checks before use.
struct ZstdContext {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ~ZstdContext() { ZSTD_freeCCtx(cctx); }
};

platform::Result<void> zstd_stream(int in, int out) {
  ZstdContext ctx;
  if (ctx.cctx == nullptr) {
    return platform::fail(
        platform::MessageError("zstd compression failed: cannot create a compression context"));
  }
  std::size_t r = ZSTD_CCtx_setParameter(ctx.cctx, ZSTD_c_compressionLevel, 3);
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  // An empty dictionary leaves the context compressing without one.
  r = ZSTD_CCtx_loadDictionary(ctx.cctx, nullptr, 0);
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));

  Bytes input;
  Bytes output;
  for (;;) {
    auto n = read_block(in, input);
    if (!n) return std::unexpected(n.error());
    ZSTD_EndDirective mode = *n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer src{input.data(), *n, 0};
    for (;;) {
      ZSTD_outBuffer dst{output.data(), output.size(), 0};
      r = ZSTD_compressStream2(ctx.cctx, &dst, &src, mode);
      if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
      if (auto w = put(out, output.data(), dst.pos); !w) return w;
      // With ZSTD_e_end, a zero return means the frame is fully flushed. With ZSTD_e_continue, the
      // block is done once its input is consumed, and any output still buffered is written by
      // later calls.
      bool done = mode == ZSTD_e_end ? r == 0 : src.pos == src.size;
      if (done) break;
    }
    if (mode == ZSTD_e_end) return {};
  }
}

platform::Result<void> build(const std::filesystem::path& source, const std::filesystem::path& temp,
                             CompressionKind kind) {
  auto in = platform::open_fd(source, O_RDONLY);
  if (!in) return std::unexpected(platform::share(in.error()));
  auto out = platform::open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return std::unexpected(platform::share(out.error()));
  auto streamed = kind == CompressionKind::Gzip ? gzip_stream(in->get(), out->get())
                                                : zstd_stream(in->get(), out->get());
  if (!streamed) return streamed;
  // The plain file is deleted once its twin exists, so the twin must be on disk first.
  if (auto s = platform::fsync_fd(out->get()); !s)
    return std::unexpected(platform::share(s.error()));
  // Closing explicitly lets a close error fail the compression.
  if (auto c = out->close(); !c) return std::unexpected(platform::share(c.error()));
  return {};
}

}  // namespace

platform::Result<void> compress_file(const std::filesystem::path& source,
                                     const std::filesystem::path& target, CompressionKind kind) {
  std::filesystem::path temp = compression_temp_path(target);
  auto built = build(source, temp, kind);
  if (built) {
    auto renamed = platform::rename_path(temp, target);
    if (renamed) return {};
    built = std::unexpected(platform::share(renamed.error()));
  }
  (void)platform::remove_file(temp);
  return built;
}

}  // namespace logturn

#include "platform/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

ErrorPtr chain_of(std::vector<std::string> messages) {
  ErrorPtr e;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    e = e ? context(*it, e) : make_error<MessageError>(*it);
  return e;
}

TEST(CausedBy, RendersEachChainLengthByteExact) {
  EXPECT_EQ(render_caused_by(*chain_of({"A"})), "A");
  EXPECT_EQ(render_caused_by(*chain_of({"A", "B"})), "A\n\nCaused by:\n    B");
  EXPECT_EQ(render_caused_by(*chain_of({"A", "B", "C"})),
            "A\n\nCaused by:\n    0: B\n    1: C");
  std::vector<std::string> twelve{"top"};
  for (int i = 0; i < 11; ++i) twelve.push_back("c" + std::to_string(i));
  std::string r = render_caused_by(*chain_of(twelve));
  EXPECT_NE(r.find("\n    9: c9\n   10: c10"), std::string::npos) << r;
  EXPECT_EQ(r.substr(r.size() - 10), "   10: c10");
}

TEST(CausedBy, MultiLineCausesKeepTheirIndent) {
  EXPECT_EQ(render_caused_by(*chain_of({"A", "B\nB2"})), "A\n\nCaused by:\n    B\n    B2");
  EXPECT_EQ(render_caused_by(*chain_of({"A", "B\nB2", "C"})),
            "A\n\nCaused by:\n    0: B\n       B2\n    1: C");
}

TEST(ColonChain, JoinsMessages) {
  EXPECT_EQ(render_colon_chain(*chain_of({"A"})), "A");
  EXPECT_EQ(render_colon_chain(*chain_of({"A", "B", "C"})), "A: B: C");
}

class Sample final : public VariantError {
 public:
  static Sample write(std::string path, ErrorPtr src) {
    return Sample("Write", "failed to write " + path + ": " + src->message(),
                  {{"path", debug_str(path)}, {"source", src->debug()}}, src, false);
  }
  static Sample wrap(ErrorPtr inner) { return Sample("Wrapped", "", {}, inner, true); }

 private:
  using VariantError::VariantError;
};

TEST(VariantErrorTest, DebugShowsVariantAndFieldsAndTransparentForwards) {
  auto os = make_error<OsError>(ENOENT);
  auto w = std::make_shared<Sample>(Sample::write("/x", os));
  EXPECT_EQ(w->message(), "failed to write /x: No such file or directory (os error 2)");
  EXPECT_EQ(w->debug(),
            "Write { path: \"/x\", source: Os { code: 2, kind: NotFound, message: \"No such "
            "file or directory\" } }");
  EXPECT_EQ(w->source(), os.get());
  Sample t = Sample::wrap(w);
  EXPECT_EQ(t.message(), w->message());
  EXPECT_EQ(t.source(), os.get());
  EXPECT_EQ(render_colon_chain(t),
            "failed to write /x: No such file or directory (os error 2): No such file or "
            "directory (os error 2)");
}

TEST(OsErrorTest, Forms) {
  OsError e(ECONNREFUSED);
  EXPECT_EQ(e.message(), "Connection refused (os error 111)");
  EXPECT_EQ(e.errno_form(), "ECONNREFUSED: Connection refused");
}

}  // namespace
}  // namespace platform

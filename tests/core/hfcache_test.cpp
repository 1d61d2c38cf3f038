/*
 * Checks how a model id maps to its hub directory, and how the state of that directory is judged
 * from the files in it. The second test builds up one directory step by step, so each assertion
 * depends on what the earlier steps left behind.
 */
#include "core/hfcache.hpp"

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using hfcache::CacheState;

TEST(HfCache, HubDir) {
  const fs::path root = "/c";
  EXPECT_EQ(hfcache::hub_dir(root, "org/model"), fs::path("/c/hub/models--org--model"));
  EXPECT_EQ(hfcache::hub_dir(root, "org/.hidden"), fs::path("/c/hub/models--org--.hidden"));
  // An id needs exactly one slash with text on both sides. A leading dot is refused before the
  // slash but accepted after it, as `org/.hidden` shows.
  for (const char* bad : {"", "model", "a/b/c", "/model", "org/", ".org/m", "/org/m", "~org/m"})
    EXPECT_EQ(hfcache::hub_dir(root, bad), std::nullopt) << bad;
}

TEST(HfCache, CacheState) {
  testsupport::TempDir tmp;
  const fs::path model = tmp / "models--org--m";
  EXPECT_EQ(hfcache::cache_state(model), CacheState::Absent);
  fs::create_directories(model);
  EXPECT_EQ(hfcache::cache_state(model), CacheState::Incomplete);

  // None of these files counts as weights: the extension is matched by case, and `.bin` is a bare
  // name without an extension.
  const fs::path rev = model / "snapshots" / "abc123";
  testsupport::write_file(rev / "config.json", "{}");
  testsupport::write_file(rev / "tokenizer.json", "{}");
  testsupport::write_file(rev / "model.SAFETENSORS", "x");
  testsupport::write_file(rev / ".bin", "x");
  EXPECT_EQ(hfcache::cache_state(model), CacheState::Incomplete);

  // A link counts only once its target exists, which the last step brings about.
  fs::create_symlink(tmp / "blobs" / "missing", rev / "model.safetensors");
  EXPECT_EQ(hfcache::cache_state(model), CacheState::Incomplete);

  // The search depth is limited: four directories below the snapshot is too deep, three is not.
  testsupport::write_file(rev / "a" / "b" / "c" / "d" / "deep.gguf", "x");
  EXPECT_EQ(hfcache::cache_state(model), CacheState::Incomplete);
  testsupport::write_file(rev / "a" / "b" / "c" / "found.gguf", "x");
  EXPECT_EQ(hfcache::cache_state(model), CacheState::Present);

  fs::remove_all(rev / "a");
  testsupport::write_file(tmp / "blobs" / "missing", "x");
  EXPECT_EQ(hfcache::cache_state(model), CacheState::Present);
}

}  // namespace

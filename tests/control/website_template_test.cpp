// Filling a new document root from the newwebsite template.
#include <gtest/gtest.h>

#include "control/website_template.h"
#include "control_support.h"

namespace fs = std::filesystem;

namespace {

// Source and target are siblings under one temporary root. The target exists but is empty when a
// test starts, so each test adds whatever stands in the way itself.
struct TemplateFixture : ::testing::Test {
  TempDirectory root;
  // Must follow root, since members are initialised in declaration order and both paths are built
  // from root.path.
  fs::path source = root.path / "newwebsite";
  fs::path target = root.path / "site";
  void SetUp() override {
    writeFile(source / "index.kvx", "template index");
    writeFile(source / "css/site.css", "template css");
    writeFile(source / "deep/er/page.kvx", "deep page");
    fs::create_directories(target);
  }
};

TEST_F(TemplateFixture, CopiesEveryFileAndDirectory) {
  copyWebsiteTemplate(source, target);
  EXPECT_EQ(readFile(target / "index.kvx"), "template index");
  EXPECT_EQ(readFile(target / "css/site.css"), "template css");
  EXPECT_EQ(readFile(target / "deep/er/page.kvx"), "deep page");
}

TEST_F(TemplateFixture, ExistingFileIsKeptAsBak) {
  writeFile(target / "index.kvx", "my own index");
  writeFile(target / "css/mine.css", "mine");
  copyWebsiteTemplate(source, target);
  EXPECT_EQ(readFile(target / "index.kvx"), "template index");
  EXPECT_EQ(readFile(target / "index.kvx.bak"), "my own index");
  // The template has a css directory too: it is merged into the existing one, not swapped for it.
  EXPECT_EQ(readFile(target / "css/mine.css"), "mine");
  EXPECT_EQ(readFile(target / "css/site.css"), "template css");
}

// A second Create into the same directory must not lose the first backup,
// nor the file that could not be backed up.
TEST_F(TemplateFixture, OlderBackupInTheWayKeepsTheFile) {
  // Both names are taken, so moving index.kvx aside would destroy the older backup. The template's
  // index is left out instead.
  writeFile(target / "index.kvx", "current work");
  writeFile(target / "index.kvx.bak", "older work");
  copyWebsiteTemplate(source, target);
  EXPECT_EQ(readFile(target / "index.kvx"), "current work");
  EXPECT_EQ(readFile(target / "index.kvx.bak"), "older work");
  EXPECT_EQ(readFile(target / "css/site.css"), "template css");
}

TEST_F(TemplateFixture, FailuresAreSkippedAndTheCopyGoesOn) {
  // Files where the template has directories, among entries that copy well.
  for (const char *name : {"a", "m", "z"}) {
    // Directory iteration has no fixed order, so blocked and copyable names are spread over the
    // alphabet; stopping at the first failure would then leave out some file checked below.
    writeFile(source / name / "inside.txt", "blocked");
    writeFile(source / (std::string(name) + ".txt"), name);
    writeFile(target / name, "a file where the template has a directory");
  }
  copyWebsiteTemplate(source, target);
  for (const char *name : {"a", "m", "z"}) {
    EXPECT_EQ(readFile(target / name), "a file where the template has a directory");
    EXPECT_EQ(readFile(target / (std::string(name) + ".txt")), name);
  }
  EXPECT_EQ(readFile(target / "index.kvx"), "template index");
  EXPECT_EQ(readFile(target / "deep/er/page.kvx"), "deep page");
  // An exception would fail the test, so a missing source has to return normally.
  copyWebsiteTemplate(root.path / "missing", target); // nothing to copy, nothing happens
}

TEST_F(TemplateFixture, CopyIntoTheTemplateItselfEnds) {
  fs::create_directories(source / "inner");
  // The target lies inside the source: a copy that also walked into its own output would nest
  // inner/inner without end.
  copyWebsiteTemplate(source, source / "inner");
  // Here each file meets itself as the existing one, and must not be renamed to .bak.
  copyWebsiteTemplate(source, source);
  EXPECT_FALSE(fs::exists(source / "inner/inner"));
  EXPECT_FALSE(fs::exists(source / "index.kvx.bak"));
}

} // namespace

// The benchmark programs of bench/games under kvxrun print exactly the bytes
// that the reference programs in Lua and PHP print for the same argument.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kvxrun/kvxrun_command.h"

namespace fs = std::filesystem;

namespace {

struct Game {
  const char *name;
  const char *argument; // small enough for a test build, large enough to leave the short paths
};

const Game kGames[] = {
    {"binarytrees", "10"}, {"fannkuchredux", "7"}, {"fasta", "1000"},
    {"mandelbrot", "203"}, {"nbody", "1000"},      {"spectralnorm", "100"},
};

class Games : public ::testing::Test {
protected:
  fs::path home;

  void SetUp() override {
    if (!fs::is_directory(KORVEX_GAMES_DATA)) GTEST_SKIP() << "no reference programs in " << KORVEX_GAMES_DATA;
    char pattern[] = "/tmp/kvxrun-games-XXXXXX";
    home = mkdtemp(pattern);
    // The icode goes here, not beside the pages in the source tree.
    fs::create_directory(home / "icode");
    std::ofstream(home / "korvex.ini") << "codepath=" << (home / "icode").string() << "\n";
  }
  void TearDown() override {
    if (!home.empty()) fs::remove_all(home);
  }
};

TEST_F(Games, EachPrintsTheBytesOfTheLuaAndThePhpProgram) {
  for (const Game &game : kGames) {
    SCOPED_TRACE(game.name);
    fs::path data = KORVEX_GAMES_DATA;
    std::string page = (fs::path(KORVEX_GAMES_PAGES) / game.name).string() + ".kvx";
    CommandOutput korvex = runProgram(kvxrunPath(), {"--home", home.string(), page, std::string("n=") + game.argument});
    CommandOutput lua = runProgram("lua5.4", {(data / game.name).string() + ".lua", game.argument});
    CommandOutput php = runProgram("php", {(data / game.name).string() + ".php", game.argument});
    ASSERT_EQ(lua.status, 0);
    ASSERT_FALSE(lua.out.empty());
    EXPECT_EQ(php.out, lua.out);
    EXPECT_EQ(korvex.err, "");
    EXPECT_EQ(korvex.status, 0);
    EXPECT_TRUE(korvex.out == lua.out) << "kvxrun printed " << korvex.out.size() << " bytes, lua5.4 "
                                       << lua.out.size() << "; kvxrun's start: " << korvex.out.substr(0, 200);
  }
}

} // namespace

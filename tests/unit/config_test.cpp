/*
 * Table test of cfgPath: a file name, the program's invocation path and a working directory must
 * give the file's absolute, normalised path in the program's own directory.
 */
#include "config.h"

#include <gtest/gtest.h>

TEST(CfgPath, DirectoryOfTheInvocationPathMadeAbsolute) {
  struct Case {
    const char* argv0;
    // Matters only for a relative argv0; the rows with /ignored expect no trace of it.
    const char* cwd;
    const char* want;
  } cases[] = {
      {"tallybird", "/home/u", "/home/u/tallybird.ini"},
      {"./tallybird", "/home/u/", "/home/u/tallybird.ini"},
      {"../bin/tallybird", "/a/b", "/a/bin/tallybird.ini"},
      {"bin//x/../tallybird", "/w", "/w/bin/tallybird.ini"},
      {"/opt/tb/tallybird", "/ignored", "/opt/tb/tallybird.ini"},
      {"/tallybird", "/ignored", "/tallybird.ini"},
      {"../../../tallybird", "/a", "/tallybird.ini"},
      {"", "/w", "/w/tallybird.ini"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cfgPath("tallybird.ini", c.argv0, c.cwd), c.want) << c.argv0 << " in " << c.cwd;
  }
}

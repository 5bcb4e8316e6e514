// A fixture for parts that look for files the way the program does: a
// temporary tree with the program at <tree>/site/bin/server and the working
// directory <tree>/cwd, so the built-in paths are looked for only inside the
// tree (and at the file-system root, which holds none of them).
//
//   class SettingsManagerTest : public testing::ProgramTreeTest {};
//   TEST_F(SettingsManagerTest, X) { tree.Write("cwd/Qim.go.settings.json", "{}"); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Drivers/URLPathDriver.hpp"
#include "Models/QimModel.hpp"
#include "TempTree.hpp"

namespace qim::testing {

class ProgramTreeTest : public ::testing::Test {
 protected:
  TempTree tree;
  std::string cwd_path = tree.Dir("cwd");
  WorkingDirectory cwd{cwd_path};

  // A framework object holding only the file-access driver, built as for a
  // program at <tree>/site/bin/server.
  models::QimModel Framework() const {
    models::QimModel qim;
    qim.Request = std::make_shared<drivers::URLPathDriver>(qim, tree.Path("site/bin/server"));
    return qim;
  }

  // A path written as a JSON text.
  static std::string Quoted(const std::string& path) { return "\"" + path + "\""; }
};

}  // namespace qim::testing

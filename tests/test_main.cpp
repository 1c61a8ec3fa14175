// The main of every test program: the process is readied as the tool's own main readies
// it, before GoogleTest or any test starts a thread.
#include <gtest/gtest.h>

#include "client/client.h"

int main(int argc, char** argv) {
  tg::client::InitProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

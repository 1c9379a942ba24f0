/*
 * Implements ControllerTest's steps around one controller process. launch writes the INI and
 * starts the controller with "-nopw" ahead of the test's own options; start chooses a free port,
 * launches on an emulated INI and probes until a client connects; connect and connectAndInit add
 * clients; quit ends the run.
 */
#include "tests/support/e2e_harness.h"

namespace rktest {

void ControllerTest::launch(const std::vector<std::string>& args, const std::string& ini) {
  root.writeIni(ini);
  std::vector<std::string> all = {"-nopw"};
  all.insert(all.end(), args.begin(), args.end());
  ASSERT_TRUE(controller.start(root.path(), all));
}

void ControllerTest::start(const std::vector<std::string>& args, const std::string& moreIni) {
  // At most three ports are tried, and only a lost race for the port leads to another attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeTcpPort();
    ASSERT_NE(port, 0);
    launch(args, emulatedIni(port, moreIni));
    ControllerClient probe;
    if (controller.waitForPort(port, kStartSeconds) &&
        probe.connect(port, kTimeout, [this] { return controller.running(); }))
      return;
    // A retry needs exit code 1 within kTimeout and the "unable to initialize network port"
    // message on stderr; any other failure leaves the loop at once.
    bool portTaken = controller.waitForExit(kTimeout) == 1 &&
                     controller.err().find("unable to initialize network port") != std::string::npos;
    if (!portTaken) break;
  }
  // Reached after three taken ports or the first other failure, with both output streams.
  FAIL() << "the controller did not open its port\nstdout:\n" << controller.out() << "\nstderr:\n" << controller.err();
}

ControllerClient ControllerTest::connect() {
  ControllerClient client;
  EXPECT_TRUE(controller.waitForPort(port, kStartSeconds)) << "the controller does not listen on port " << port;
  EXPECT_TRUE(client.connect(port, kStartSeconds, [this] { return controller.running(); }));
  return client;
}

ControllerClient ControllerTest::connectAndInit() {
  ControllerClient client = connect();
  EXPECT_EQ(client.request("INIT,XYZ;", kStartSeconds), "\\");
  return client;
}

void ControllerTest::quit(ControllerClient& client) {
  // Console input is closed before "QUIT;", so the controller reads no operator answer.
  controller.closeStdin();
  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
}

}  // namespace rktest

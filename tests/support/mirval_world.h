// A company-boundary world for tests: a wallet directory as the hackathon
// client and the Vudarir binding leave it, the fake gateway
// (fake_mirval.py) knowing that wallet, mirval-client.json naming both, and
// the test program itself as the signer child (mirval_test_main).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "kavzeledge/hackathon.h"
#include "kavzeledge/mirval_client.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/signer_fence.h"
#include "support/python_service.h"
#include "support/temp_dir.h"

namespace testsupport {

inline constexpr const char* MIRVAL_MEMBER = "company-a";
inline constexpr const char* MIRVAL_CHAMBER_MEMBER = "urn:zeledge:member:company-a";
inline constexpr const char* MIRVAL_DEVICE = "device-1";
// The signer switch of the test program that also probes the fence.
inline constexpr const char* MIRVAL_PROBE_SWITCH = "--mirval-sign-probe";

inline std::string hex64(char c) {
  return std::string(64, c);
}

inline nlohmann::json wallet_state() {
  return {{"member_id", MIRVAL_CHAMBER_MEMBER}, {"device_id", MIRVAL_DEVICE}, {"display_name", "Laptop A"}};
}

inline nlohmann::json wallet_binding(const std::string& public_key) {
  return {{"member_id", MIRVAL_CHAMBER_MEMBER},
          {"device_ref", "zeledgex:device:sha3-256:" + hex64('d')},
          {"decision_ref", "sha3-256:" + hex64('e')},
          {"device_doc",
           {{"edge_id", "edge-a"},
            {"member_id", MIRVAL_CHAMBER_MEMBER},
            {"capabilities", {"sign"}},
            {"install_hash", hex64('f')},
            {"device_pub_hex", public_key},
            {"install_version", "1.0.0"}}}};
}

class MirvalWorld {
 public:
  MirvalWorld() : gateway_("fake_mirval.py", {"--workdir", dir_.file("gateway")}) {
    platform::make_dirs(dir_.file("gateway"));
    platform::make_dirs(wallet());
    public_key_ = kavzeledge::HackathonClient::open(wallet())->public_key();
    platform::write_atomic(wallet() + "/hackathon-state.json", wallet_state().dump(2) + "\n");
    platform::write_atomic(wallet() + "/chamber-device-bind.json", wallet_binding(public_key_).dump(2) + "\n");
    gateway_.control("/control/wallet", {{"member_id", MIRVAL_MEMBER},
                                         {"chamber_member_id", MIRVAL_CHAMBER_MEMBER},
                                         {"device_id", MIRVAL_DEVICE},
                                         {"public_key", public_key_}});
    platform::write_atomic(config_path(), config_doc().dump());
  }

  std::string wallet() const { return dir_.file("wallet"); }
  std::string config_path() const { return dir_.file(kavzeledge::MIRVAL_CONFIG_FILE); }
  const std::string& public_key() const { return public_key_; }
  PythonService& gateway() { return gateway_; }
  const TempDir& dir() const { return dir_; }

  nlohmann::json config_doc() const {
    return {{"schema", "mirval-studio-client/v1"},
            {"scope", "LOCAL_LAB"},
            {"origin", gateway_.base_url()},
            {"member_id", MIRVAL_MEMBER},
            {"wallet_directory", wallet()}};
  }
  kavzeledge::MirvalConfig config() const { return kavzeledge::mirval::load_config(config_path()); }

  // The client with the test program as its signer child.
  kavzeledge::MirvalClientOptions options(const char* signer_switch = kavzeledge::MIRVAL_SIGNER_SWITCH) const {
    kavzeledge::MirvalClientOptions o;
    o.signer = kavzeledge::child_signer({platform::self_executable(), signer_switch});
    return o;
  }

  nlohmann::json log() { return gateway_.control("/control/log"); }

 private:
  TempDir dir_{"mirval"};
  PythonService gateway_;
  std::string public_key_;
};

// The signer child's side of the test program: with the probe switch the
// fenced child tries a socket, a write open, opening the wallet state and a
// rename, prints the errno of each as one line, and signs on.
inline int mirval_test_main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kavzeledge::MIRVAL_SIGNER_SWITCH) {
    return kavzeledge::mirval_signer_main();
  }
  if (argc >= 2 && std::string(argv[1]) == MIRVAL_PROBE_SWITCH) {
    return kavzeledge::mirval_signer_main([](const zeledge::Json& input) {
      std::string dir = input.at("wallet_directory").get<std::string>();
      platform::FenceProbe p = platform::probe_fence(dir + "/probe-write.txt", dir + "/hackathon-state.json",
                                                     dir + "/hackathon-state.json", dir + "/renamed.json");
      nlohmann::json line = {
          {"socket", p.socket}, {"write_open", p.write_open}, {"read_open", p.read_open}, {"rename", p.rename}};
      std::printf("%s\n", line.dump().c_str());
      std::fflush(stdout);
    });
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace testsupport

// The one desktop executable. With --edge-worker anywhere among the
// arguments it is the edge worker (that switch, first occurrence only, is
// taken out before the worker reads the rest); otherwise it is the desktop
// sidecar; with --mirval-sign first it is the company boundary's signer.
#include <cstring>
#include <string>
#include <vector>

#include "kavzeledge/edge_worker.h"
#include "kavzeledge/mirval_client.h"
#include "kavzeledge/sidecar.h"

int main(int argc, char** argv) {
  // The fenced signer of the company boundary: this same installed
  // executable, its input on standard input.
  if (argc >= 2 && std::strcmp(argv[1], kavzeledge::MIRVAL_SIGNER_SWITCH) == 0) {
    return kavzeledge::mirval_signer_main();
  }
  std::vector<std::string> args;
  bool worker = false;
  for (int i = 1; i < argc; ++i) {
    if (!worker && std::strcmp(argv[i], "--edge-worker") == 0) {
      worker = true;
      continue;
    }
    args.emplace_back(argv[i]);
  }
  if (worker) {
    return kavzeledge::edge_worker_main(args);
  }
  return kavzeledge::sidecar_main(args);
}

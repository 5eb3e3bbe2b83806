// Driver of bench/union_bench.py: unites the given package directories into ROOT.
// Usage: tepnix_union_bench ROOT STORE_PATH...
#include <cstdio>
#include <string>
#include <vector>

#include "tep-nix/src/profile/union/union.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tepnix_union_bench ROOT STORE_PATH...\n");
    return 2;
  }
  std::vector<tep_nix::PackageRequest> packages;
  for (int i = 2; i < argc; ++i) {
    tep_nix::PackageRequest p;
    p.name = "p" + std::to_string(i - 2);
    p.store_path = argv[i];
    packages.push_back(std::move(p));
  }
  auto r = tep_nix::build_generation_tree_task(argv[1], packages);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

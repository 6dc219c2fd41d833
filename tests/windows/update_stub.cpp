// Stands in for the programs of a newer version in the Windows updater's end-to-end test
// (tests/packaging/check_packages.py, check windows_update): the setup made from it installs a
// veltra-connect.exe and a jlflash.exe that say only which version they are.
#include <cstdio>

int main() {
  std::puts("version " VELTRA_STUB_VERSION);
  return 0;
}

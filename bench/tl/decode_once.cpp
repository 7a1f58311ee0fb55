// A process that encodes and decodes one object and exits: its CPU time and peak resident
// memory are what the schema costs a short run (measure with /usr/bin/time -v).
#include <cstdio>

#include "tl/sample_objects.h"
#include "tl/tl.h"

int main() {
  using namespace qp;
  Result<Bytes> wire = tl::Encode(tl::samples::User(1));
  if (!wire) return 1;
  Result<tl::ObjectPtr> user = tl::DecodeObject(*wire);
  if (!user) return 1;
  std::printf("%s\n", (*user)->TypeName().c_str());
  return 0;
}

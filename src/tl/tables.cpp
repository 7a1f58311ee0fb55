// The program's schema: the constant tables that tl_gen wrote at build time, read where they lie.
#include "tl/schema_impl.h"

namespace qp::tl {
namespace {

constinit const Schema kProgramSchema(&detail::kEmbedded);

}  // namespace

const Schema& Schema::Get() { return kProgramSchema; }

}  // namespace qp::tl

// The program's schema: the constant tables that tl_gen wrote at build time.
#include "tl/schema_impl.h"

namespace qp::tl {

const Schema& Schema::Get() {
  // A non-owning pointer: the tables are static.
  static const Schema schema{std::shared_ptr<const Impl>(std::shared_ptr<const Impl>(),
                                                         &detail::kEmbeddedSchema)};
  return schema;
}

}  // namespace qp::tl

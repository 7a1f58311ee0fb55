// Byte buffers are std::string throughout: cheap to build, compare, hash and slice.
#pragma once

#include <string>
#include <string_view>

namespace qp {
using Bytes = std::string;
using BytesView = std::string_view;
}  // namespace qp

/*
 * Counts a tensor's elements and writes its shape as text for messages.
 */
#include "base/tensor_view.hpp"

namespace velmora {

// An empty shape counts as one element, a scalar, and a zero dimension gives 0. Dimensions must
// not be negative here, as the cast would wrap them.
std::size_t TensorView::element_count() const {
    std::size_t count = 1;
    for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
    return count;
}

std::string shape_text(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) text += ", ";
        text += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
    }
    return text + "]";
}

}  // namespace velmora

#include "shell/context.hpp"

namespace forklume_lib::shell {

ShellContext context_from(const config::PackagedConfig& config) {
    ShellContext context;
    context.product_name = config.product_name;
    context.version = config.version;
    context.windows = config.windows;
    return context;
}

}  // namespace forklume_lib::shell

// Force-included (-include) into every C++ file of a release build with Zig's clang, whose C++
// runtime is LLVM's libc++/libc++abi rather than libstdc++.
//
// libc++abi has no abi::__forced_unwind: glibc's forced unwind (pthread_exit, a thread that
// CPython ends at interpreter exit) is a foreign exception there, and no typed catch clause ever
// matches it. The class is declared here only so that `catch (const abi::__forced_unwind&)` in
// binding/py_support.hpp compiles; under libc++abi that clause is dead code and the unwind reaches
// the following `catch (...)`.
#pragma once
#if defined(__cplusplus)
#include <cxxabi.h>
#if defined(_LIBCPPABI_VERSION)
namespace __cxxabiv1 {
class __forced_unwind {
  virtual ~__forced_unwind() noexcept;
  virtual void __pure_dummy() = 0;
};
}  // namespace __cxxabiv1
#endif
#endif

/* Link-time stand-in for the system's libgcc_s.so.1 (soname libgcc_s.so.1), so that the module
   takes the _Unwind_* functions from it at run time instead of a static copy of LLVM's libunwind.
   glibc unwinds a thread that ends by pthread_exit (as CPython ends a daemon thread at exit) with
   libgcc_s.so.1: the C++ personality routine of every frame it passes must call back into that
   same unwinder, since the two unwinders' contexts do not mix. Never loaded; only its dynamic
   symbol table and soname are used by the linker. */
#define STUB(name) \
  void name(void) {}
STUB(_Unwind_Backtrace)
STUB(_Unwind_DeleteException)
STUB(_Unwind_FindEnclosingFunction)
STUB(_Unwind_Find_FDE)
STUB(_Unwind_ForcedUnwind)
STUB(_Unwind_GetCFA)
STUB(_Unwind_GetDataRelBase)
STUB(_Unwind_GetGR)
STUB(_Unwind_GetIP)
STUB(_Unwind_GetIPInfo)
STUB(_Unwind_GetLanguageSpecificData)
STUB(_Unwind_GetRegionStart)
STUB(_Unwind_GetTextRelBase)
STUB(_Unwind_RaiseException)
STUB(_Unwind_Resume)
STUB(_Unwind_Resume_or_Rethrow)
STUB(_Unwind_SetGR)
STUB(_Unwind_SetIP)
STUB(__register_frame_info)
STUB(__deregister_frame_info)

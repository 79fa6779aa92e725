"""What this machine's CPU offers, as the kernel reports it."""


def native_bf16() -> bool:
    """True when the CPU computes in bf16 natively (AVX512_BF16 or AMX)."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            flags = cpuinfo.read()
    except OSError:
        return False
    return " avx512_bf16" in flags or " amx_bf16" in flags

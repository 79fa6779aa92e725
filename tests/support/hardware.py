"""What this machine's CPU offers, as the kernel reports it, and what accelerators are offered on it."""

import functools
import importlib.util
import json
import subprocess
import sys
from typing import Optional


def native_bf16() -> bool:
    """True when the CPU computes in bf16 natively (AVX512_BF16 or AMX)."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            flags = cpuinfo.read()
    except OSError:
        return False
    return " avx512_bf16" in flags or " amx_bf16" in flags


@functools.cache
def openvino_offer() -> Optional[dict[str, list[str]]]:
    """What OpenVINO's runtime offers on this machine, as it answers itself: {"devices": ["CPU",
    ...], "cpu": the CPU device's optimization capabilities ("FP32", "BF16", "INT8", ...)}; None when
    the openvino package is not installed. Asked in a child process, so that this one loads OpenVINO
    only through the engine."""
    if importlib.util.find_spec("openvino") is None:
        return None
    probe = (
        "import json, openvino\n"
        "core = openvino.Core()\n"
        "devices = list(core.available_devices)\n"
        "cpu = list(core.get_property('CPU', 'OPTIMIZATION_CAPABILITIES')) if 'CPU' in devices else []\n"
        "print(json.dumps({'devices': devices, 'cpu': cpu}))\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"asking OpenVINO for its devices failed: {done.stderr.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def cpu_vendor() -> str:
    """The CPU's vendor as the kernel reports it (GenuineIntel, AuthenticAMD, ...)."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("vendor_id"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def openvino_cpu_missing() -> Optional[str]:
    """Why OpenVINO cannot run models on the CPU here, or None when it can."""
    offer = openvino_offer()
    if offer is None:
        return "needs OpenVINO's runtime (pip install 'velmora_engine[openvino]')"
    if "CPU" not in offer["devices"]:
        return f"OpenVINO offers no CPU device on this {cpu_vendor()} CPU (it offers: {offer['devices']})"
    return None


def openvino_bf16_missing() -> Optional[str]:
    """Why OpenVINO cannot run models in bf16 on the CPU here, or None when it can."""
    missing = openvino_cpu_missing()
    if missing:
        return missing
    if "BF16" not in openvino_offer()["cpu"]:
        return f"OpenVINO's CPU device offers no native bf16 on this CPU (it offers: {openvino_offer()['cpu']})"
    return None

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
def openvino_devices() -> Optional[list[str]]:
    """The devices ("CPU", "GPU", ...) that ONNX Runtime's OpenVINO plugin offers on this machine, as
    the plugin itself answers through onnxruntime's own device discovery; None when the plugin is
    not installed. Asked in a child process: registering the plugin in this one would load it beside
    the engine's own registration of it."""
    if importlib.util.find_spec("onnxruntime_ep_openvino") is None:
        return None
    probe = (
        "import json, onnxruntime, onnxruntime_ep_openvino as p\n"
        "onnxruntime.register_execution_provider_library('velmora_probe', p.get_library_path())\n"
        "print(json.dumps(sorted({d.ep_metadata.get('ov_device', '') for d in onnxruntime.get_ep_devices()\n"
        "    if d.ep_name == 'OpenVINOExecutionProvider'})))\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"asking the OpenVINO plugin for its devices failed: {done.stderr.strip()}")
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
    """Why the OpenVINO plugin cannot run models on the CPU here, or None when it can."""
    devices = openvino_devices()
    if devices is None:
        return "needs the onnxruntime-ep-openvino plugin (pip install 'velmora_engine[openvino]')"
    if "CPU" not in devices:
        return f"ONNX Runtime's OpenVINO plugin offers no CPU device on this {cpu_vendor()} CPU (it offers: {devices})"
    return None

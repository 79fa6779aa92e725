"""Shared timing helpers: interleaved repetitions (A B B A), median ratio with min and max."""
import statistics
import time


def interleaved_ratio(engine_fn, baseline_fn, repetitions=5):
    """Per-repetition ratios engine/baseline, measured A B B A so drift cancels."""
    ratios, engine_times, baseline_times = [], [], []
    for i in range(repetitions):
        order = (engine_fn, baseline_fn) if i % 2 == 0 else (baseline_fn, engine_fn)
        times = {}
        for fn in order:
            start = time.perf_counter()
            fn()
            times[fn] = time.perf_counter() - start
        engine_times.append(times[engine_fn])
        baseline_times.append(times[baseline_fn])
        ratios.append(times[engine_fn] / times[baseline_fn])
    return {
        "median": statistics.median(ratios),
        "min": min(ratios),
        "max": max(ratios),
        "engine_s": statistics.median(engine_times),
        "baseline_s": statistics.median(baseline_times),
    }


def report(name, result, goal=None):
    line = (f"{name}: ratio {result['median']:.3f} (min {result['min']:.3f}, max {result['max']:.3f}); "
            f"engine {result['engine_s'] * 1000:.1f} ms, baseline {result['baseline_s'] * 1000:.1f} ms")
    if goal:
        line += f"; goal {goal}"
    print(line, flush=True)

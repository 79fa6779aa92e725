"""What a detector's category stands for: people and vehicles by the names detectors give them,
an animal by its own name, anything else unclassified."""

HUMAN_LABELS = ("person", "human", "people")
VEHICLE_LABELS = ("vehicle", "car")


def category_kind(label: str) -> str:
    """ "human", "vehicle", "animal" or "unclassified", the observation types of a published
    season, for a detector's label (any case)."""
    lowered = label.lower()
    if lowered in HUMAN_LABELS:
        return "human"
    if lowered in VEHICLE_LABELS:
        return "vehicle"
    return "animal" if lowered == "animal" else "unclassified"


def not_animals() -> list[str]:
    """The labels whose crops a species classifier is not given by default: people and vehicles."""
    return [*HUMAN_LABELS, *VEHICLE_LABELS]

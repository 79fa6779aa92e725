"""The Camtrap DP package, by the name it has had in the package: the format `camtrap-dp`, whose
module is `documents/formats/camtrap_dp.py`, writes it."""

from .documents.formats.camtrap_dp import (
    VERSION,
    camera_model,
    check_metadata,
    check_package_folder,
    clear_leftovers,
    read_metadata,
    write_package,
)

__all__ = [
    "VERSION",
    "camera_model",
    "check_metadata",
    "check_package_folder",
    "clear_leftovers",
    "read_metadata",
    "write_package",
]

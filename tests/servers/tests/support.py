"""Constants and checks shared by the test modules (kept out of conftest so that
test modules never import a conftest by name)."""
from __future__ import annotations

import os

from tdsserver.config import DEFAULT_USERS

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.dirname(HERE)
USER, PASSWORD = next(iter(DEFAULT_USERS.items()))


def real_engine_available() -> bool:
    try:
        import tdsserver.engine as e
        return hasattr(e, "Engine")
    except Exception:
        return False

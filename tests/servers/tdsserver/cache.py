"""Encoded token streams of read-only results, keyed by what their bytes depend on.

An entry is a list of byte chunks (COLMETADATA first, then runs of whole rows), so a
replay can stop at a token boundary when the client cancels. Bounded by total size,
least recently used entries go first.
"""
from __future__ import annotations

import collections
import threading
from typing import Hashable, List, Optional


class ResultCache:
    def __init__(self, max_bytes: int):
        self.max_bytes = max_bytes
        self._lock = threading.Lock()
        self._entries: "collections.OrderedDict[Hashable, List[bytes]]" = collections.OrderedDict()
        self._sizes = {}
        self._total = 0
        self.hits = 0
        self.misses = 0

    def get(self, key: Hashable) -> Optional[List[bytes]]:
        with self._lock:
            chunks = self._entries.get(key)
            if chunks is None:
                self.misses += 1
                return None
            self._entries.move_to_end(key)
            self.hits += 1
            return chunks

    def put(self, key: Hashable, chunks: List[bytes]) -> bool:
        size = sum(len(c) for c in chunks)
        if size > self.max_bytes:
            return False
        with self._lock:
            if key in self._entries:
                self._total -= self._sizes.pop(key)
                del self._entries[key]
            while self._entries and self._total + size > self.max_bytes:
                old, _ = self._entries.popitem(last=False)
                self._total -= self._sizes.pop(old)
            self._entries[key] = chunks
            self._sizes[key] = size
            self._total += size
            return True

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
            self._sizes.clear()
            self._total = 0

    @property
    def total_bytes(self) -> int:
        return self._total

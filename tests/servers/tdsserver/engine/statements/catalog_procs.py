"""Catalogue and describe procedures."""
CATALOG_PROCS = {}

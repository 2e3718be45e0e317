"""Core of orvelle: PDK registry, lazy imports and cell freezing.

Import the submodules directly; this package imports nothing itself.
"""

"""Orvelle: photonic circuit design tools.

Kept free of imports so that loading a submodule such as
``orvelle.core.freeze`` pulls in nothing it does not need.
"""

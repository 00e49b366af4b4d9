"""Errors of the SellerSprite research commands."""


class SellerSpriteError(Exception):
    """Base class of the SellerSprite errors."""


class SellerSpriteConfigError(SellerSpriteError):
    """A missing dependency or a bad setting keeps a research command from running."""

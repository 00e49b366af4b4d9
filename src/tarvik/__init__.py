"""tarvik: SellerSprite research export, backend token keeper and response recorder."""

__version__ = "0.1.0"

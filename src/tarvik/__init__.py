"""tarvik: SellerSprite research export, backend token keeper and response recorder."""

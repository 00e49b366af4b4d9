"""Errors of the authentication layer."""


class AuthError(Exception):
    """Base class of the authentication errors."""


class NotAuthenticatedError(AuthError):
    """No login session, or the login session has expired."""


class TokenFetchError(AuthError):
    """A backend system refused to issue a token, or the request failed."""

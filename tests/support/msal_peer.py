#!/usr/bin/env python3
"""A peer sharing the token cache file: Microsoft's MSAL for Python, run by the tests against the
local identity stand-in (tests/support/fake_identity.h).

    msal_peer.py CACHE AUTHORITY CLIENT_ID COMMAND [SCOPE ...]

AUTHORITY is the stand-in's https authority ("https://127.0.0.1:{port}/{tenant}"). Commands:
    check     exits 0 when MSAL can be imported (and prints its version)
    sign-in   a device-code sign-in; the stand-in answers the first poll
    refresh   the first account of the cache, refreshed silently (force_refresh)
The cache file is read as plain JSON and written back when MSAL changed it. One line
"RESULT {json}" reports the outcome; exit status 0 unless the command could not run.
"""

import json
import os
import sys
import urllib.parse


def result(**members):
    print("RESULT " + json.dumps(members, sort_keys=True), flush=True)


class LocalHttpClient:
    """MSAL accepts only https authorities; the stand-in speaks plain HTTP on 127.0.0.1. Sends
    https://127.0.0.1 addresses there in plain HTTP and refuses every other host, so nothing
    leaves the machine."""

    def __init__(self):
        import requests

        self._session = requests.Session()
        self._session.trust_env = False  # no proxy from the environment

    @staticmethod
    def _local(url):
        parts = urllib.parse.urlsplit(url)
        if parts.hostname != "127.0.0.1":
            raise RuntimeError("refused a request outside 127.0.0.1: " + parts.netloc)
        return urllib.parse.urlunsplit(("http",) + tuple(parts[1:]))

    def get(self, url, params=None, headers=None, **kwargs):
        return self._session.get(self._local(url), params=params, headers=headers, timeout=30)

    def post(self, url, params=None, data=None, headers=None, **kwargs):
        return self._session.post(self._local(url), params=params, data=data, headers=headers, timeout=30)

    def close(self):
        self._session.close()


def main(argv):
    if len(argv) >= 2 and argv[1] == "check":
        try:
            import msal
        except ImportError:
            return 3
        print(msal.__version__)
        return 0
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    cache_path, authority, client_id, command = argv[1:5]
    scopes = argv[5:]

    import msal

    cache = msal.SerializableTokenCache()
    if os.path.exists(cache_path):
        with open(cache_path, encoding="utf-8") as f:
            cache.deserialize(f.read())
    app = msal.PublicClientApplication(
        client_id,
        authority=authority,
        token_cache=cache,
        http_client=LocalHttpClient(),
        instance_discovery=False,
    )

    if command == "sign-in":
        flow = app.initiate_device_flow(scopes=scopes)
        if "user_code" not in flow:
            result(error=flow.get("error", "no user code"))
        else:
            answer = app.acquire_token_by_device_flow(flow)
            result(access_token=answer.get("access_token"), error=answer.get("error"))
    elif command == "refresh":
        accounts = app.get_accounts()
        answer = None
        if accounts:
            answer = app.acquire_token_silent(scopes, accounts[0], force_refresh=True)
        result(
            accounts=[a.get("home_account_id") for a in accounts],
            access_token=(answer or {}).get("access_token"),
            error=(answer or {}).get("error"),
        )
    else:
        print("unknown command: " + command, file=sys.stderr)
        return 2

    if cache.has_state_changed:
        with open(cache_path, "w", encoding="utf-8") as f:
            f.write(cache.serialize())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

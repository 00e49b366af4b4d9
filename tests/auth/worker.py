"""A separate process asking for tokens: worker.py HOME REGISTRY THREADS START_AT ALIAS...

Each thread waits until the wall-clock instant START_AT (so that several processes start at
once), then calls get_token for every ALIAS in turn and records the token or the error. The
results are printed as one JSON list."""

from __future__ import annotations

import json
import sys
import threading
import time

from tarvik.auth.core import jwtkeeper
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore


def main() -> None:
    home, registry_file, threads, start_at, *aliases = sys.argv[1:]
    manager = jwtkeeper.TokenManager(CredentialStore(home), SystemRegistry.from_file(registry_file))
    results: list[dict[str, str | None]] = []
    lock = threading.Lock()

    def run(index: int) -> None:
        delay = float(start_at) - time.time()
        if delay > 0:
            time.sleep(delay)
        count = len(aliases)
        for step in range(count):
            alias = aliases[(index + step) % count]
            try:
                outcome: dict[str, str | None] = {"alias": alias, "token": manager.get_token(alias)}
            except Exception as error:  # reported to the test
                outcome = {"alias": alias, "error": f"{type(error).__name__}: {error}"}
            with lock:
                results.append(outcome)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(int(threads))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(json.dumps(results))


if __name__ == "__main__":
    main()

# Builds the service with the commands CI uses, then runs it from a slim image as an unprivileged user.
#   docker build -t quarn .
#   docker run --rm -p 8080:8080 -e QUARN_DATABASE_URL=postgres://user@db:5432/quarn quarn
FROM debian:12 AS build
WORKDIR /src
# Dependencies first, so that a change to the sources does not reinstall them.
COPY scripts/install-deps scripts/install-deps
RUN scripts/install-deps && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake --preset release \
 && cmake --build --preset release \
 && DESTDIR=/out cmake --install build/release

FROM debian:12-slim
# Only the libraries the binary links, and tini (below). apt-get clean drops the downloaded packages and
# apt's own caches, some 80 MB that a base without Docker's apt settings would otherwise keep in this layer.
RUN apt-get update \
 && apt-get install -y --no-install-recommends libpq5 libfmt9 libboost-json1.81.0 libboost-context1.81.0 tini \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --system --gid 10001 quarn \
 && useradd --system --uid 10001 --gid 10001 --no-create-home --shell /usr/sbin/nologin quarn
# The binary in /usr/local/bin and the migrations in /internal/migration, where the service reads them.
COPY --from=build /out/ /
# Numeric, so that an orchestrator can verify that the image does not run as root.
USER 10001:10001
EXPOSE 8080
STOPSIGNAL SIGTERM
# Not the service itself as PID 1: the kernel does not let a signal with its default effect end PID 1, so a
# SIGTERM during the migrations would be lost and the stop would wait for the runtime's SIGKILL. tini passes
# the signal on and exits with the service's status (128 + the signal number when the signal ended it). -s: it
# also works, without a warning line, where it is not PID 1 itself (docker run --init).
ENTRYPOINT ["/usr/bin/tini", "-s", "--", "/usr/local/bin/quarn"]

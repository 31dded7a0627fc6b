# pelorin's container image, built from this source tree (podman build, or docker build -f
# Containerfile): a build stage with the packages of scripts/setup.sh makes the release binary,
# and the image holds that binary, stripped, on Debian 12 slim with the libraries it links.
#   podman build --format docker -t pelorin .
#   podman run -d -p 6000:6000 -e VOK_MATRIX_USER=... -e VOK_MATRIX_PASSWORD=... pelorin
# Settings come from the environment (-env); see README.md, "Container image".
# BASE may name a local Debian 12 image (scripts/check-image.sh makes one with debootstrap);
# both stages start from it. Always bookworm, so the build and run libraries match.
ARG BASE=docker.io/library/debian:bookworm-slim

# The build packages, a stage of its own so that a source change leaves it cached (and so that
# it can be tagged and kept: podman build --target build-deps).
FROM ${BASE} AS build-deps
COPY scripts/setup.sh /src/scripts/setup.sh
RUN apt-get update \
 && /src/scripts/setup.sh \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin

FROM build-deps AS build
COPY . /src
WORKDIR /src
# The release preset: profile-guided, so the build runs scripts/pgo-train.sh on the build
# container's own loopback (an instrumented pelorin and development homeserver) before the final
# compile. JOBS: parallel compile jobs (default: every CPU the build sees). A checkout's .git
# gives the version block its commit; without one the commit reads as 40 zeros.
# SOURCE_DATE_EPOCH, when given, is the version block's build date.
ARG JOBS=
ARG SOURCE_DATE_EPOCH=
RUN cmake --preset release >/dev/null \
 && cmake --build --preset release -j "${JOBS:-$(nproc)}" --target pelorin \
 && strip --strip-all -o /pelorin build-release/pelorin \
 && rm -rf build-release \
 && /pelorin -version

FROM ${BASE}
# The run libraries are the packages that cmake/packaging.cmake lists for the Debian package
# (scripts/check-package.sh keeps that list equal to what the binary links), and the CA store
# that TLS peers are verified against. The apt lists and caches go in the same layer.
COPY cmake/packaging.cmake /tmp/pelorin-packaging.cmake
RUN set -eu; \
    libs=$(sed -n 's/^set(PELORIN_DEB_LIBRARY_PACKAGES \(.*\))$/\1/p' /tmp/pelorin-packaging.cmake); \
    [ -n "$libs" ]; \
    apt-get update; \
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ca-certificates $libs; \
    apt-get clean; \
    rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/log/apt /var/log/dpkg.log \
           /tmp/pelorin-packaging.cmake; \
    groupadd --system -K SYS_GID_MAX=10001 --gid 10001 pelorin; \
    useradd --system -K SYS_UID_MAX=10001 --uid 10001 --gid 10001 --home-dir /var/lib/pelorin \
            --no-create-home --shell /usr/sbin/nologin pelorin; \
    install -d -o 10001 -g 10001 -m 0700 /var/lib/pelorin
COPY --from=build /pelorin /usr/bin/pelorin
COPY packaging/container-healthcheck.sh /usr/lib/pelorin/healthcheck
# Fails the build when a library the binary links is missing here.
RUN /usr/bin/pelorin -version

USER 10001:10001
WORKDIR /var/lib/pelorin
# For a SQLite file: VOK_STATE_URL=sqlite:/var/lib/pelorin/state.db. No default is set, so the
# state stays in memory unless the operator names a store.
VOLUME /var/lib/pelorin
EXPOSE 6000
# SIGINT makes pelorin log out and finish its requests (within 5 s); SIGTERM would end it
# without a logout.
STOPSIGNAL SIGINT
# bash (in every Debian image) asks /metrics on pelorin's own port; no HTTP client is added.
HEALTHCHECK --interval=30s --timeout=5s --start-period=10s --retries=3 \
  CMD ["/usr/lib/pelorin/healthcheck"]
# Labels last, so that a new commit (REVISION) leaves the layers above cached. VERSION is the
# project's version in CMakeLists.txt (scripts/check-image.sh compares them); SOURCE_URL and
# LICENSES are the publisher's to give.
ARG VERSION=0.1.0
ARG REVISION=
ARG SOURCE_URL=
ARG LICENSES=NOASSERTION
LABEL org.opencontainers.image.title="pelorin" \
      org.opencontainers.image.description="Relays Grafana and Alertmanager alert webhooks into Matrix rooms" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.source="${SOURCE_URL}" \
      org.opencontainers.image.licenses="${LICENSES}"
ENTRYPOINT ["/usr/bin/pelorin"]
CMD ["-env"]

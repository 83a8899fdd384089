# Read by cpack before it builds the package. cpack dates the members of the
# package's archives from SOURCE_DATE_EPOCH; set it to the date of the source
# that the build was configured with (which also dates the changelog), so
# that the package does not depend on when or where it is built.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_SUITE_SOURCE_DATE_EPOCH}")

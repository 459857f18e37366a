# Writes the source that gives a test build of the program its trusted key and its version.
file(READ ${KEY_FILE} KEY)
file(WRITE ${OUT} "extern \"C\" const char velk_update_public_key[] = R\"(${KEY})\";\n"
                  "extern \"C\" const char velk_version_text[] = \"${VERSION}\";\n")

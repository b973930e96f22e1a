// Connection texts without their passwords, for everything tqb prints.
//
// A repository connection (--repo) or a server URL (--server) may carry a
// password: "postgresql://alice:s3cret@db/repo", "...?password=s3cret", or
// libpq's key=value form "host=db password='s3 cret'". tqb never prints such
// a text as given: messages show it with each password replaced by "***",
// so a message pasted into a ticket or a log leaks nothing. The engines'
// own complaints may quote the password too (libpq quotes a token it cannot
// decode, or a piece of a password it misread as a port), so those pass
// through ReposRedactMessage before they are printed.
//
// The rules lean towards hiding too much: in a URI the user information
// runs to the last '@' before the query (libpq stops at the first one, so a
// password holding '@' or '/' is hidden whole either way), and the keys
// password and sslpassword are recognised in any letter case, also
// percent-encoded in a query.
#pragma once

#include <string>
#include <string_view>

// text with the value of every password in it replaced by "***"; a text
// without one comes back unchanged.
std::string ReposRedactConnection(std::string_view text);

// message with every copy of connection in it redacted, every copy of one of
// its passwords (when at least 4 characters long) replaced, and every
// double-quoted piece of a password replaced by "***".
std::string ReposRedactMessage(std::string_view message, std::string_view connection);

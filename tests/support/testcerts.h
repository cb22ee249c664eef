#pragma once

#include <QString>

namespace kesta::test {

// The password of every PKCS#12 file made by tests/data/certs/make-certs.sh.
inline constexpr const char *kTestCertPassword = "1234";

// The folder of the test PKI (see the file list at the top of make-certs.sh). Under CTest it is
// KESTA_TEST_CERTS, filled by the fixture "test_certs"; a test run by hand makes it on first use.
// Returns an empty text (and warns) when the certificates cannot be made.
QString testCertsDir();
// testCertsDir() + "/" + name
QString testCert(const QString &name);

} // namespace kesta::test

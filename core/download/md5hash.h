#pragma once

#include "download/digest.h"

// An incremental MD5 digest: the digest every published file carries.
class Md5Hash : public Digest
{
public:
    Md5Hash() : Digest(Algorithm::Md5) {}
};

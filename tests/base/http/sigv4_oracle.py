"""AWS Signature Version 4 computed by botocore, for comparison with ours.

Reads one JSON object from standard input: method, url, headers (only the
headers our signer signs: botocore signs every header it is given), body,
access_key, secret_key, token, region, service, amz_date. Prints three
records separated by a line "----": the canonical request, the signed-header
list and the signature.
"""
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

spec = json.load(sys.stdin)
creds = Credentials(spec["access_key"], spec["secret_key"], spec.get("token") or None)
request = AWSRequest(method=spec["method"], url=spec["url"], data=spec.get("body", "").encode(),
                     headers=spec["headers"])
request.context["timestamp"] = spec["amz_date"]
auth = S3SigV4Auth(creds, spec["service"], spec["region"])
canonical = auth.canonical_request(request)
string_to_sign = auth.string_to_sign(request, canonical)
signature = auth.signature(string_to_sign, request)
signed = auth.signed_headers(auth.headers_to_sign(request))
sys.stdout.write(canonical + "\n----\n" + signed + "\n----\n" + signature + "\n")

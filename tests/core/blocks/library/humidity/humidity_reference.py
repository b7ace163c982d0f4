#!/usr/bin/python3
"""Float32 reference of the humidity block over a grid: wet 0..100 C, dry at or above wet, in C, F
and K, 800..1200 mbar. Writes humidity_cases.inc: units, wet, dry, pressure, RH, dew point (then
clang-format -i it)."""
import struct
def f(x): return struct.unpack('f', struct.pack('f', x))[0]
A=[f(v) for v in (2.658677e-11,3.042492e-09,2.408337e-07,1.533430e-05,4.280960e-04,6.172047e-03)]
def svp(t):
    t=f(t); r=A[0]
    for a in A[1:]: r=f(f(r*t)+a)
    return r
def inv(p):
    p=f(p)
    if p<=f(0.003685):
        n=f(f(f(f(18.231232)*p)-f(0.105604))*p); n=f(n-f(5.763591e-05)); d=f(f(f(p+f(5.023390e-03))*p)+f(1.115669e-06))
    elif p<f(0.12335):
        n=f(f(f(f(95.957397)*p)+f(5.179763))*p); n=f(n-f(3.5083156e-02)); d=f(f(f(p+f(0.19703420))*p)+f(1.7447843e-03))
    else:
        n=f(f(f(f(199.86433)*p)+f(332.93011))*p); n=f(n+f(14.080456)); d=f(f(f(p+f(3.8152082))*p)+f(0.6747915))
    return f(n/d)
def toc(t,u):
    t=f(t)
    if u==1: return f(f(t-32)/f(1.8))
    if u==2: return f(t+f(-273.15))
    return t
def fromc(t,u):
    if u==1: return f(f(t*f(1.8))+32)
    if u==2: return f(t-f(-273.15))
    return t
def hum(W,D,P,u,pc=6.66,off=0.0):
    w=toc(W,u); d=toc(D,u); wo=toc(f(f(W)+f(off)),u)
    ew=svp(wo); ed=svp(d)
    e=f(ew - f(f(f(f(f(pc)*f(d-wo))*f(f(f(P)*f(0.001))-f(0.013))))*f(0.0001)))
    rh=f(f(e*100)/ed)
    dp=inv(e) if e>=0 else 0.0
    if w>100: rh=100.0; dp=w
    elif w<0: rh=0.0; dp=0.0
    if rh>100: rh=100.0
    elif rh<0: rh=0.0; dp=0.0
    if dp>100: dp=100.0
    return rh, fromc(dp,u)
rows=[]
for u in (0,1,2):
  for Wc in (0,5,15,37.5,60,85,100):
    for dd in (0,5,12.5,40):
      Dc=Wc+dd
      for P in (800,1013,1200):
        W=fromc(f(Wc),u); D=fromc(f(Dc),u)
        rh,dp=hum(W,D,P,u)
        rows.append((u,W,D,P,rh,dp))

with open(__import__('os').path.join(__import__('os').path.dirname(__file__), 'humidity_cases.inc'), 'w') as o:
    for u,W,D,P,rh,dp in rows:
        o.write("    {%d, %.9g, %.9g, %.9g, %.9g, %.9g},\n"%(u,W,D,P,rh,dp))



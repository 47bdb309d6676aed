import envelo
from setuptools import Extension, setup

setup(ext_modules=[Extension("envelo_pip_consumer", ["envelo_pip_consumer.c"], include_dirs=[envelo.get_include()])])
